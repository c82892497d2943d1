// The Windows device database: WMI queries and the camera-index library,
// which maps a hardware or device instance identifier to the DirectShow
// camera index.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: the COM headers need its declarations.
#include <comdef.h>
#include <wbemidl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/scanTavixDevice.h"

#pragma comment(lib, "wbemuuid.lib")
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "oleaut32.lib")

namespace tavixsdk::tavixInterface {

namespace {

using GetCameraIndexFn = int(__cdecl*)(const char*);

// Loaded once, by absolute path below the package root, and shared
// read-only by every scan afterwards.
GetCameraIndexFn cameraIndexFunction() {
  // The static is initialised once even when threads race. If the lambda throws, it stays
  // uninitialised and the next call tries again. The module is never freed, because the returned
  // pointer refers to code inside it.
  static const GetCameraIndexFn fn = [] {
    const auto path = PROJ_DIR().parent_path() / "lib" / "camera_index.dll";
    // The flags limit the search for the library's own dependencies to its directory and System32,
    // leaving out the current directory and PATH.
    HMODULE lib = LoadLibraryExW(path.wstring().c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) throw std::runtime_error("Cannot load " + path.string());
    auto f = reinterpret_cast<GetCameraIndexFn>(GetProcAddress(lib, "getCameraIndex"));
    if (f == nullptr) throw std::runtime_error("getCameraIndex missing in " + path.string());
    return f;
  }();
  return fn;
}

template <typename T>
struct ComRelease {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// Success codes other than S_OK pass. The loop in deviceIds relies on this, since Next reports the
// end of the results with a non-failing code.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    throw std::runtime_error(std::string(what) + " failed (HRESULT 0x" +
                             std::to_string(static_cast<unsigned long>(hr)) + ")");
  }
}

// With length -1 the count includes the terminator: "AB" gives n = 3, so the string gets 2
// characters and the second call's terminator lands on the string's own. A failed conversion gives
// n = 0 and empty text.
std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

class WmiCameraQuery final : public CameraQuery {
 public:
  WmiCameraQuery() {
    // A thread whose apartment is already set (the main thread, or one in
    // another mode) keeps it; only an initialisation made here is undone.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already initialised in this mode, but it still has to be balanced by
    // CoUninitialize. A failure such as a different apartment mode must not be.
    com_initialised_ = init == S_OK || init == S_FALSE;
    try {
      IWbemLocator* locator = nullptr;
      check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)),
            "WMI locator");
      locator_.reset(locator);
      IWbemServices* services = nullptr;
      check(locator_->ConnectServer(_bstr_t(L"ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, &services),
            "WMI connection");
      services_.reset(services);
      // WMI acts under the caller's identity, so the proxy has to allow impersonation before the
      // first query.
      check(CoSetProxyBlanket(services_.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                              RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                              EOAC_NONE),
            "WMI security");
    } catch (...) {
      // The destructor does not run for an object whose constructor threw, so the cleanup has to
      // happen here.
      release();
      throw;
    }
  }
  ~WmiCameraQuery() override { release(); }
  WmiCameraQuery(const WmiCameraQuery&) = delete;
  WmiCameraQuery& operator=(const WmiCameraQuery&) = delete;

  std::vector<std::string> deviceIds(const std::string& wql) override {
    IEnumWbemClassObject* raw = nullptr;
    // With these flags the call returns before the results are ready, so a query error may first
    // appear in Next, which is therefore checked as well.
    check(
        services_->ExecQuery(_bstr_t(L"WQL"), _bstr_t(widen(wql).c_str()),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &raw),
        "WMI query");
    ComPtr<IEnumWbemClassObject> results(raw);
    std::vector<std::string> ids;
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      check(results->Next(WBEM_INFINITE, 1, &object, &returned), "WMI query");
      if (returned == 0) break;
      ComPtr<IWbemClassObject> holder(object);
      VARIANT value;
      VariantInit(&value);
      check(holder->Get(L"DeviceID", 0, &value, nullptr, nullptr), "WMI DeviceID");
      // A DeviceID that is not a string, such as a null one, is skipped, so there can be fewer
      // identifiers than results.
      if (value.vt == VT_BSTR) ids.push_back(narrow(value.bstrVal));
      VariantClear(&value);
    }
    return ids;
  }

  int get_camera_id(const std::string& hwid) override {
    return cameraIndexFunction()(hwid.c_str());
  }

 private:
  // The interfaces must go before CoUninitialize, which may unload the code behind them. Clearing
  // the flag makes a second call harmless. CoUninitialize acts on the calling thread, so the
  // object should be dropped on the thread that built it.
  void release() {
    services_.reset();
    locator_.reset();
    if (com_initialised_) CoUninitialize();
    com_initialised_ = false;
  }

  bool com_initialised_ = false;
  ComPtr<IWbemLocator> locator_;
  ComPtr<IWbemServices> services_;
};

}  // namespace

std::shared_ptr<CameraQuery> wmiCameraQuery() {
  // Loads the library up front, so that a missing one is reported here rather than at the first
  // get_camera_id call.
  cameraIndexFunction();
  return std::make_shared<WmiCameraQuery>();
}

std::shared_ptr<DeviceEnumerator> udevEnumerator() {
  throw std::runtime_error("udev device discovery is only available on Linux");
}

}  // namespace tavixsdk::tavixInterface
