/*
 * Supplies ONNX Runtime with a custom CPU operation that does the work of eight element-wise ones
 * with bit-identical results. The domain built at the end registers a static operation table,
 * through which the runtime creates a kernel from the node's attributes, runs it and destroys it.
 * A run gives the output the input's shape and splits the elements into chunks for the session's
 * thread pool. Kernels are only read during a run, so concurrent runs can share one.
 */
#include "ocr/fused_ops.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "onnxruntime/api.h"

// This file is compiled with -ffp-contract=off: a multiply and an add fused into one rounding
// would no longer give the bits of the separate ONNX operations.

namespace quorvanta::ocr {
namespace ort = quorvanta::onnxruntime;

namespace {

// The constants of one affine hard-swish.
struct affineHardSwishParams {
  // The defaults leave a plain hard-swish: 1 gives 1 * 4 / 6, about 0.667, -4 gives 0 and 5 gives
  // 5.
  float PreScale = 1, PreBias = 0, PostScale = 1, PostBias = 0;
};

// out[i] for in[i], i below n, exactly as the eight ONNX operations give it.
// One copy of the loop per vector width; the loader picks the widest the processor has.
__attribute__((target_clones("avx512f", "avx2", "default"))) void affineHardSwish(
    const affineHardSwishParams& params, const float* in, float* out, size_t n) {
  // Local copies, since a write through out could otherwise be taken to change the params, which
  // are floats too.
  const float s1 = params.PreScale;
  const float b1 = params.PreBias;
  const float s2 = params.PostScale;
  const float b2 = params.PostBias;
  for (size_t i = 0; i < n; ++i) {
    // Mul, Add; Add 3, Clip 0..6, Mul, Div 6; Mul, Add: one rounding each, in the graph's order.
    const float u = s1 * in[i] + b1;
    float clipped = u + 3.0F;
    // A NaN fails both comparisons and so passes through to the output.
    clipped = clipped < 0.0F ? 0.0F : clipped;
    clipped = clipped > 6.0F ? 6.0F : clipped;
    // Multiply first, then divide. Multiplying by 1/6 would round differently, as 1/6 has no exact
    // float.
    const float swish = u * clipped / 6.0F;
    out[i] = s2 * swish + b2;
  }
}

// Elements per task when the session's pool shares a tensor out.
constexpr size_t kChunk = size_t{1} << 14;

struct kernel {
  const OrtApi* Api;
  affineHardSwishParams Params;
};

// Borrowed pointers only; compute keeps the job and the tensors alive while chunks run.
struct chunkJob {
  const affineHardSwishParams* Params;
  const float* In;
  float* Out;
  size_t Count;
};

void runChunk(void* data, size_t chunk) {
  const auto* job = static_cast<const chunkJob*>(data);
  const size_t begin = chunk * kChunk;
  // The last chunk may be short: with 40000 elements, chunk 2 covers 32768 up to 40000, which is
  // 7232 elements.
  const size_t end = std::min(job->Count, begin + kChunk);
  affineHardSwish(*job->Params, job->In + begin, job->Out + begin, end - begin);
}

OrtStatusPtr ORT_API_CALL createKernel(const OrtCustomOp* /*op*/, const OrtApi* api,
                                       const OrtKernelInfo* info, void** out) {
  auto* k = new kernel{api, {}};
  struct named {
    const char* Name;
    float* Value;
  };
  for (named attribute :
       {named{"pre_scale", &k->Params.PreScale}, named{"pre_bias", &k->Params.PreBias},
        named{"post_scale", &k->Params.PostScale}, named{"post_bias", &k->Params.PostBias}}) {
    // An attribute that cannot be read fails the creation. The kernel is deleted here because the
    // runtime has not received it yet; after success destroyKernel frees it.
    if (OrtStatusPtr status =
            api->KernelInfoGetAttribute_float(info, attribute.Name, attribute.Value)) {
      delete k;
      return status;
    }
  }
  *out = k;
  return nullptr;
}

OrtStatusPtr ORT_API_CALL compute(void* opKernel, OrtKernelContext* context) {
  const auto* k = static_cast<const kernel*>(opKernel);
  const OrtApi& api = *k->Api;
  const OrtValue* input = nullptr;
  if (OrtStatusPtr status = api.KernelContext_GetInput(context, 0, &input)) {
    return status;
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatusPtr status = api.GetTensorTypeAndShape(input, &info)) {
    return status;
  }
  size_t rank = 0;
  size_t count = 0;
  std::vector<int64_t> dims;
  // From here a failure is carried in status instead of returned, so that info is released on
  // every path.
  OrtStatusPtr status = api.GetDimensionsCount(info, &rank);
  if (status == nullptr) {
    dims.resize(rank);
    status = api.GetDimensions(info, dims.data(), rank);
  }
  if (status == nullptr) {
    status = api.GetTensorShapeElementCount(info, &count);
  }
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (status != nullptr) {
    return status;
  }
  OrtValue* output = nullptr;
  if (OrtStatusPtr failed = api.KernelContext_GetOutput(context, 0, dims.data(), rank, &output)) {
    return failed;
  }
  const void* in = nullptr;
  void* out = nullptr;
  if (OrtStatusPtr failed = api.GetTensorData(input, &in)) {
    return failed;
  }
  if (OrtStatusPtr failed = api.GetTensorMutableData(output, &out)) {
    return failed;
  }
  // The job lives on this stack frame, so ParallelFor must not return before the last chunk is
  // done.
  chunkJob job{&k->Params, static_cast<const float*>(in), static_cast<float*>(out), count};
  // Rounds up: 40000 elements make 3 chunks. An empty tensor makes 0 and takes the direct path
  // below, where the loop runs zero times.
  const size_t chunks = (count + kChunk - 1) / kChunk;
  if (chunks <= 1) {
    runChunk(&job, 0);
    return nullptr;
  }
  return api.KernelContext_ParallelFor(context, runChunk, chunks, 0, &job);
}

void ORT_API_CALL destroyKernel(void* opKernel) { delete static_cast<kernel*>(opKernel); }

OrtCustomOp makeAffineHardSwishOp() {
  // Zeroed first, so callbacks that are not set below are null rather than garbage.
  OrtCustomOp op{};
  op.version = ORT_API_VERSION;
  op.GetName = [](const OrtCustomOp*) { return kAffineHardSwish; };
  op.GetExecutionProviderType = [](const OrtCustomOp*) -> const char* { return nullptr; };
  op.GetInputType = [](const OrtCustomOp*, size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
  op.GetInputTypeCount = [](const OrtCustomOp*) -> size_t { return 1; };
  op.GetOutputType = [](const OrtCustomOp*, size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
  op.GetOutputTypeCount = [](const OrtCustomOp*) -> size_t { return 1; };
  op.KernelDestroy = destroyKernel;
  op.GetInputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
  op.GetOutputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
  op.GetInputMemoryType = [](const OrtCustomOp*, size_t) { return OrtMemTypeDefault; };
  op.GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 1; };
  // The V2 callbacks return a status, which lets createKernel and compute report errors without
  // throwing across the C interface.
  op.CreateKernelV2 = createKernel;
  op.KernelComputeV2 = compute;
  op.GetStartVersion = [](const OrtCustomOp*) { return 1; };
  op.GetEndVersion = [](const OrtCustomOp*) { return INT_MAX; };
  return op;
}

// Plain data that outlives every session (ONNX Runtime keeps a pointer to it).
const OrtCustomOp kAffineHardSwishOp = makeAffineHardSwishOp();

}  // namespace

// On success the caller takes over the domain and has to release it after use.
base::Result<OrtCustomOpDomain*> newFusedOpDomain() {
  const OrtApi& api = ort::Api();
  OrtCustomOpDomain* domain = nullptr;
  QV_RETURN_IF_ERROR(ort::Check(api.CreateCustomOpDomain(kFusedDomain, &domain)));
  // The domain exists by now, so a failed registration must release it before returning.
  if (base::Status added = ort::Check(api.CustomOpDomain_Add(domain, &kAffineHardSwishOp));
      !added.ok()) {
    api.ReleaseCustomOpDomain(domain);
    return added.error();
  }
  return domain;
}

}  // namespace quorvanta::ocr
