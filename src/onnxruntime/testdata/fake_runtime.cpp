// A stand-in for libonnxruntime.so that reports another release. It offers only what creating
// and destroying an environment needs.
#include <onnxruntime_c_api.h>

namespace {

int env_token = 0;

OrtStatus* ORT_API_CALL createEnv(OrtLoggingLevel /*level*/, const char* /*id*/,
                                  OrtEnv** out) noexcept {
  *out = reinterpret_cast<OrtEnv*>(&env_token);
  return nullptr;
}

OrtStatus* ORT_API_CALL updateLogLevel(OrtEnv* /*env*/, OrtLoggingLevel /*level*/) noexcept {
  return nullptr;
}

void ORT_API_CALL releaseEnv(OrtEnv* /*env*/) noexcept {}

OrtApi makeApi() {
  OrtApi api{};
  api.CreateEnv = createEnv;
  api.UpdateEnvWithCustomLogLevel = updateLogLevel;
  api.ReleaseEnv = releaseEnv;
  return api;
}

const OrtApi fake_api = makeApi();

const OrtApi* ORT_API_CALL getApi(uint32_t /*version*/) noexcept { return &fake_api; }

const char* ORT_API_CALL getVersion() noexcept { return QV_FAKE_ORT_VERSION; }

const OrtApiBase fake_base = {getApi, getVersion};

}  // namespace

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  return &fake_base;
}
