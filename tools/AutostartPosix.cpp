// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/<desktop id>.desktop (~/.config when
// XDG_CONFIG_HOME is unset, empty or relative), which desktops start at login. The desktop id
// is the installed entry's own, so the two are known as one application.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/Config.h"
#include "config/ConfigLocation.h"
#include "kwelvox/version.h"
#include "tools/Autostart.h"
#include "tools/Command.h"

namespace kwelvox::cli::autostart {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "kwelvox-cli autostart: ";

// In the folder tree the settings are looked for in (ConfigLocation.h).
std::optional<fs::path> EntryFile() {
  const auto configHome = UserConfigHome();
  if (!configHome) return std::nullopt;
  return fs::path(*configHome) / "autostart" / (std::string(kApplicationId) + ".desktop");
}

// As ConfigLocation.h counts a place as holding the file.
bool HoldsFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status) && !fs::is_directory(status);
}

// The kwelvox installed (or built) beside this kwelvox-cli, so the entry starts the one this
// belongs to; else whichever is on PATH at login.
std::string Program() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = self.parent_path() / "kwelvox";
    if (::access(beside.c_str(), X_OK) == 0 && fs::is_regular_file(beside, error)) return beside.string();
  }
  return "kwelvox";
}

// Whether `text` can be a value in the entry: the file is UTF-8 text, one key per line.
bool FitsAnEntry(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The second byte's range rules out overlong forms, surrogates and what lies past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) return false;
    }
    i += length;
  }
  return true;
}

// One argument of the Exec key, by the Desktop Entry rules: in double quotes when it holds a
// reserved character, with " ` $ \ escaped inside them; then every backslash doubled, as any
// string value's own escaping asks. % starts a field code, so it is doubled too.
std::string ExecArgument(std::string_view arg) {
  const bool quote = arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (const char c : arg) {
    if (c == '%')
      out += "%%";
    else if (quote && c == '\\')
      out += "\\\\\\\\";
    else if (quote && (c == '"' || c == '`' || c == '$'))
      (out += "\\\\") += c;
    else
      out += c;
  }
  if (quote) out += '"';
  return out;
}

// A string value's escaping, both ways; a path needs only the backslash's (and no value
// starts with a space here).
std::string Escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string EntryText(const std::string& exec, const std::optional<std::string>& workDir) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Kwelvox\n"
      "Comment=Starts Kwelvox at login, its window minimized\n"
      "Icon=" +
      std::string(kIconName) + "\nExec=" + exec + "\n";
  if (workDir) text += "Path=" + Escaped(*workDir) + "\n";
  text +=
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Through a temporary file beside it and a rename, so a login never finds half an entry.
std::optional<std::string> WriteAtomically(const fs::path& file, const std::string& text) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return "cannot make the folder " + file.parent_path().string() + ": " + error.message();
  // Built piece by piece: GCC 12 warns (-Wrestrict) on "." + string at -O3.
  std::string name = file.filename().string();
  name.insert(0, 1, '.');
  name += ".XXXXXX";
  std::string temp = (file.parent_path() / name).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return "cannot write in " + file.parent_path().string() + ": " + std::strerror(errno);
  int problem = 0;
  // mkstemp makes it private; the desktop reads an entry as any other file, so 0644.
  if (::fchmod(fd, 0644) != 0) problem = errno;
  for (std::size_t done = 0; !problem && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) problem = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (!problem && ::fsync(fd) != 0) problem = errno;
  if (::close(fd) != 0 && !problem) problem = errno;
  if (!problem && ::rename(temp.c_str(), file.c_str()) != 0) problem = errno;
  if (!problem) return std::nullopt;
  ::unlink(temp.c_str());
  return "cannot write " + file.string() + ": " + std::strerror(problem);
}

// The keys of the entry's [Desktop Entry] group, as written (escapes and all).
struct EntryKeys {
  std::optional<std::string> exec, path, hidden, enabled;
};

EntryKeys ReadKeys(std::istream& in) {
  EntryKeys keys;
  bool inGroup = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inGroup || line.starts_with('#') || equals == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, line.find_last_not_of(' ', equals - 1) + 1);
    std::string value = line.substr(equals + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "Exec") keys.exec = value;
    if (key == "Path") keys.path = value;
    if (key == "Hidden") keys.hidden = value;
    if (key == "X-GNOME-Autostart-enabled") keys.enabled = value;
  }
  return keys;
}

// Which cfg.ini a login start reads: the one in the folder it starts in, which is Path= when
// the entry has one and else the home folder, where desktops start their programs; else the
// user's own, as ConfigLocation.h has it.
void SayLoginConfig(const std::optional<std::string>& workDir) {
  std::vector<std::string> places;
  const std::optional<std::string> home = HomeFolder();
  const std::optional<fs::path> start = workDir ? std::optional<fs::path>(*workDir)
                                        : home  ? std::optional<fs::path>(*home)
                                                : std::nullopt;
  if (start) places.push_back((*start / kConfigFileName).string());
  if (const std::vector<std::string> user = ConfigFilePlaces(); user.size() > 1) places.push_back(user[1]);
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!HoldsFile(places[i])) continue;
    std::cout << "at login kwelvox reads " << places[i];
    if (i == 0 && start && !workDir) std::cout << " (desktops start it in the home folder)";
    std::cout << '\n';
    return;
  }
  std::cerr << kTag << "warning: at login kwelvox will find no cfg.ini";
  for (std::size_t i = 0; i < places.size(); ++i) std::cerr << (i == 0 ? " (neither " : " nor ") << places[i];
  std::cerr << (places.empty() ? "" : " is there)") << " and will say \"cfg.ini not found!\"\n";
}

std::optional<fs::path> EntryFileOrSay() {
  auto file = EntryFile();
  if (!file) std::cerr << kTag << "no home folder is known (HOME and XDG_CONFIG_HOME are unset or relative)\n";
  return file;
}

}  // namespace

std::string Where() {
  const auto file = EntryFile();
  return file ? file->string() : "$XDG_CONFIG_HOME/autostart/" + std::string(kApplicationId) + ".desktop";
}

int On() {
  const auto file = EntryFileOrSay();
  if (!file) return kExitFailure;
  const std::string program = Program();
  if (!FitsAnEntry(program)) {
    std::cerr << kTag << "the path of kwelvox, " << program
              << ", is not UTF-8 text or holds a control character: a desktop entry cannot name it\n";
    return kExitFailure;
  }
  // A cfg.ini here is what check reads; started here at login, kwelvox reads it too.
  std::optional<std::string> workDir;
  std::error_code error;
  if (HoldsFile(fs::path(kConfigFileName))) {
    const fs::path here = fs::current_path(error);
    if (!error) workDir = here.string();
  }
  if (workDir && !FitsAnEntry(*workDir)) {
    std::cerr << kTag << "the working directory, " << *workDir
              << ", is not UTF-8 text or holds a control character: a desktop entry cannot name it\n";
    return kExitFailure;
  }
  const std::string exec = ExecArgument(program) + " --minimized";
  if (auto problem = WriteAtomically(*file, EntryText(exec, workDir))) {
    std::cerr << kTag << *problem << '\n';
    return kExitFailure;
  }
  std::cout << "autostart is on: wrote " << file->string() << "\nExec=" << exec << '\n';
  if (workDir) std::cout << "Path=" << Escaped(*workDir) << '\n';
  SayLoginConfig(workDir);
  return kExitOk;
}

int Off() {
  const auto file = EntryFileOrSay();
  if (!file) return kExitFailure;
  if (::unlink(file->c_str()) == 0) {
    std::cout << "autostart is off: removed " << file->string() << '\n';
    return kExitOk;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    std::cout << "autostart is off: there was no " << file->string() << '\n';
    return kExitOk;
  }
  std::cerr << kTag << "cannot remove " << file->string() << ": " << std::strerror(errno) << '\n';
  return kExitFailure;
}

int Status() {
  const auto file = EntryFileOrSay();
  if (!file) return kExitFailure;
  // What the desktop reads: a link is followed, and one leading nowhere is no entry.
  std::error_code error;
  const fs::file_status status = fs::status(*file, error);
  if (!fs::exists(status)) {
    std::cout << "autostart is off: there is no " << file->string() << '\n';
    return kExitOk;
  }
  if (!fs::is_regular_file(status)) {
    std::cerr << kTag << "cannot read " << file->string() << ": not a regular file\n";
    return kExitFailure;
  }
  std::ifstream in(*file);
  if (!in) {
    std::cerr << kTag << "cannot read " << file->string() << ": " << std::strerror(errno) << '\n';
    return kExitFailure;
  }
  const EntryKeys keys = ReadKeys(in);
  // The desktop's own switches for an entry, which its settings tools write.
  const bool on = keys.hidden != "true" && keys.enabled != "false";
  std::cout << "autostart is " << (on ? "on: " : "off: ") << file->string();
  if (keys.hidden == "true") std::cout << " says Hidden=true";
  if (keys.hidden != "true" && keys.enabled == "false") std::cout << " says X-GNOME-Autostart-enabled=false";
  std::cout << "\nExec=" << keys.exec.value_or("") << '\n';
  if (keys.path) std::cout << "Path=" << *keys.path << '\n';
  if (on) SayLoginConfig(keys.path ? std::optional<std::string>(Unescaped(*keys.path)) : std::nullopt);
  return kExitOk;
}

}  // namespace kwelvox::cli::autostart
