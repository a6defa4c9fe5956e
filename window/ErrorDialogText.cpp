/*
 * Plain string work without any toolkit; an empty message becomes a lone full stop before the
 * choices.
 */
#include "window/ErrorDialogText.h"

namespace kwelvox {

std::string ErrorDialogText(std::string_view message) {
  std::string text(message);
  if (!text.ends_with('.')) text += '.';
  return text + "\r\n\r\n" + "Press OK to ignore and risk data corruption." + "\r\n" +
         "Press Abort to kill the program.";
}

}  // namespace kwelvox
