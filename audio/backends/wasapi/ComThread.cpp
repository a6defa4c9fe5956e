#include "audio/backends/wasapi/ComThread.h"

#include <objbase.h>

namespace kwelvox::backends {

ComThread::ComThread() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  initialised_ = SUCCEEDED(hr);  // S_FALSE too: it still counts one more use
  usable_ = initialised_ || hr == RPC_E_CHANGED_MODE;
}

ComThread::~ComThread() {
  if (initialised_) CoUninitialize();
}

}  // namespace kwelvox::backends
