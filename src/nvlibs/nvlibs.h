#pragma once
// The NVIDIA driver's CUDA, video decoder and video encoder libraries, loaded at run time so that
// the program also runs on PCs without an NVIDIA card, and one CUDA context per graphics card
// (Windows only).

#include <d3d11.h>

#include <cstdint>
#include <span>
#include <stdexcept>

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/dynlink_nvcuvid.h>
#include <ffnvcodec/nvEncodeAPI.h>

namespace tw {

// CUDA driver entry points that the codec headers don't declare.
typedef CUresult CUDAAPI tcuCtxSynchronize(void);
typedef CUresult CUDAAPI tcuCtxGetStreamPriorityRange(int* least, int* greatest);
typedef CUresult CUDAAPI tcuMemsetD16Async(CUdeviceptr dst, unsigned short us, size_t n,
                                           CUstream stream);
typedef CUresult CUDAAPI tcuMemsetD32Async(CUdeviceptr dst, unsigned int ui, size_t n,
                                           CUstream stream);
typedef CUresult CUDAAPI tcuMemsetD2D8Async(CUdeviceptr dst, size_t pitch, unsigned char uc,
                                            size_t width, size_t height, CUstream stream);
typedef CUresult CUDAAPI tcuMemsetD2D16Async(CUdeviceptr dst, size_t pitch, unsigned short us,
                                             size_t width, size_t height, CUstream stream);
typedef CUresult CUDAAPI tcuMemsetD2D32Async(CUdeviceptr dst, size_t pitch, unsigned int ui,
                                             size_t width, size_t height, CUstream stream);
typedef CUresult CUDAAPI tcuMemHostAlloc(void** host, size_t bytes, unsigned int flags);
typedef CUresult CUDAAPI tcuMemFreeHost(void* host);
typedef CUresult CUDAAPI tcuMemAllocAsync(CUdeviceptr* dptr, size_t bytes, CUstream stream);
typedef CUresult CUDAAPI tcuMemFreeAsync(CUdeviceptr dptr, CUstream stream);
typedef CUresult CUDAAPI tcuStreamCreateWithPriority(CUstream* stream, unsigned int flags,
                                                     int priority);
typedef void CUDAAPI CUhostFn(void* user_data);
typedef CUresult CUDAAPI tcuLaunchHostFunc(CUstream stream, CUhostFn* fn, void* user_data);
typedef CUresult CUDAAPI tcuGraphicsResourceGetMappedPointer_v2(CUdeviceptr* dptr, size_t* size,
                                                                CUgraphicsResource resource);
typedef CUresult CUDAAPI tcuArray3DGetDescriptor_v2(CUDA_ARRAY3D_DESCRIPTOR* desc, CUarray array);
typedef CUresult CUDAAPI tcuArrayGetPlane(CUarray* plane_array, CUarray array, unsigned int plane);

// Entry points by name and type: every one of these must resolve or the table is absent.
#define TW_CUDA_REQUIRED(X)                                                          \
    X(cuInit, tcuInit)                                                               \
    X(cuDriverGetVersion, tcuDriverGetVersion)                                       \
    X(cuDeviceGetCount, tcuDeviceGetCount)                                           \
    X(cuDeviceGet, tcuDeviceGet)                                                     \
    X(cuDeviceGetAttribute, tcuDeviceGetAttribute)                                   \
    X(cuDeviceGetName, tcuDeviceGetName)                                             \
    X(cuDeviceComputeCapability, tcuDeviceComputeCapability)                         \
    X(cuCtxCreate_v2, tcuCtxCreate_v2)                                               \
    X(cuCtxSynchronize, tcuCtxSynchronize)                                           \
    X(cuCtxGetStreamPriorityRange, tcuCtxGetStreamPriorityRange)                     \
    X(cuCtxGetCurrent, tcuCtxGetCurrent)                                             \
    X(cuCtxSetLimit, tcuCtxSetLimit)                                                 \
    X(cuCtxPushCurrent_v2, tcuCtxPushCurrent_v2)                                     \
    X(cuCtxPopCurrent_v2, tcuCtxPopCurrent_v2)                                       \
    X(cuCtxDestroy_v2, tcuCtxDestroy_v2)                                             \
    X(cuMemAlloc_v2, tcuMemAlloc_v2)                                                 \
    X(cuMemAllocPitch_v2, tcuMemAllocPitch_v2)                                       \
    X(cuMemAllocManaged, tcuMemAllocManaged)                                         \
    X(cuMemsetD8Async, tcuMemsetD8Async)                                             \
    X(cuMemsetD16Async, tcuMemsetD16Async)                                           \
    X(cuMemsetD32Async, tcuMemsetD32Async)                                           \
    X(cuMemsetD2D8Async, tcuMemsetD2D8Async)                                         \
    X(cuMemsetD2D16Async, tcuMemsetD2D16Async)                                       \
    X(cuMemsetD2D32Async, tcuMemsetD2D32Async)                                       \
    X(cuMemFree_v2, tcuMemFree_v2)                                                   \
    X(cuMemHostAlloc, tcuMemHostAlloc)                                               \
    X(cuMemFreeHost, tcuMemFreeHost)                                                 \
    X(cuMemAllocAsync, tcuMemAllocAsync)                                             \
    X(cuMemFreeAsync, tcuMemFreeAsync)                                               \
    X(cuMemcpy, tcuMemcpy)                                                           \
    X(cuMemcpyAsync, tcuMemcpyAsync)                                                 \
    X(cuMemcpy2D_v2, tcuMemcpy2D_v2)                                                 \
    X(cuMemcpy2DAsync_v2, tcuMemcpy2DAsync_v2)                                       \
    X(cuMemcpyHtoD_v2, tcuMemcpyHtoD_v2)                                             \
    X(cuMemcpyHtoDAsync_v2, tcuMemcpyHtoDAsync_v2)                                   \
    X(cuMemcpyDtoH_v2, tcuMemcpyDtoH_v2)                                             \
    X(cuMemcpyDtoHAsync_v2, tcuMemcpyDtoHAsync_v2)                                   \
    X(cuMemcpyDtoD_v2, tcuMemcpyDtoD_v2)                                             \
    X(cuMemcpyDtoDAsync_v2, tcuMemcpyDtoDAsync_v2)                                   \
    X(cuGetErrorName, tcuGetErrorName)                                               \
    X(cuGetErrorString, tcuGetErrorString)                                           \
    X(cuCtxGetDevice, tcuCtxGetDevice)                                               \
    X(cuDevicePrimaryCtxRetain, tcuDevicePrimaryCtxRetain)                           \
    X(cuDevicePrimaryCtxRelease, tcuDevicePrimaryCtxRelease)                         \
    X(cuDevicePrimaryCtxSetFlags, tcuDevicePrimaryCtxSetFlags)                       \
    X(cuDevicePrimaryCtxGetState, tcuDevicePrimaryCtxGetState)                       \
    X(cuDevicePrimaryCtxReset, tcuDevicePrimaryCtxReset)                             \
    X(cuStreamCreate, tcuStreamCreate)                                               \
    X(cuStreamCreateWithPriority, tcuStreamCreateWithPriority)                       \
    X(cuStreamQuery, tcuStreamQuery)                                                 \
    X(cuStreamSynchronize, tcuStreamSynchronize)                                     \
    X(cuStreamDestroy_v2, tcuStreamDestroy_v2)                                       \
    X(cuStreamAddCallback, tcuStreamAddCallback)                                     \
    X(cuStreamWaitEvent, tcuStreamWaitEvent)                                         \
    X(cuEventCreate, tcuEventCreate)                                                 \
    X(cuEventDestroy_v2, tcuEventDestroy_v2)                                         \
    X(cuEventSynchronize, tcuEventSynchronize)                                       \
    X(cuEventQuery, tcuEventQuery)                                                   \
    X(cuEventRecord, tcuEventRecord)                                                 \
    X(cuLaunchKernel, tcuLaunchKernel)                                               \
    X(cuLaunchHostFunc, tcuLaunchHostFunc)                                           \
    X(cuLinkCreate, tcuLinkCreate)                                                   \
    X(cuLinkAddData, tcuLinkAddData)                                                 \
    X(cuLinkComplete, tcuLinkComplete)                                               \
    X(cuLinkDestroy, tcuLinkDestroy)                                                 \
    X(cuModuleLoadData, tcuModuleLoadData)                                           \
    X(cuModuleUnload, tcuModuleUnload)                                               \
    X(cuModuleGetFunction, tcuModuleGetFunction)                                     \
    X(cuModuleGetGlobal, tcuModuleGetGlobal)                                         \
    X(cuTexObjectCreate, tcuTexObjectCreate)                                         \
    X(cuTexObjectDestroy, tcuTexObjectDestroy)                                       \
    X(cuGLGetDevices_v2, tcuGLGetDevices_v2)                                         \
    X(cuGraphicsGLRegisterImage, tcuGraphicsGLRegisterImage)                         \
    X(cuGraphicsUnregisterResource, tcuGraphicsUnregisterResource)                   \
    X(cuGraphicsMapResources, tcuGraphicsMapResources)                               \
    X(cuGraphicsUnmapResources, tcuGraphicsUnmapResources)                           \
    X(cuGraphicsSubResourceGetMappedArray, tcuGraphicsSubResourceGetMappedArray)     \
    X(cuGraphicsResourceGetMappedPointer_v2, tcuGraphicsResourceGetMappedPointer_v2) \
    X(cuArrayCreate_v2, tcuArrayCreate)                                              \
    X(cuArray3DCreate_v2, tcuArray3DCreate)                                          \
    X(cuArrayDestroy, tcuArrayDestroy)                                               \
    X(cuArray3DGetDescriptor_v2, tcuArray3DGetDescriptor_v2)                         \
    X(cuD3D11GetDevice, tcuD3D11GetDevice)                                           \
    X(cuD3D11GetDevices, tcuD3D11GetDevices)                                         \
    X(cuGraphicsD3D11RegisterResource, tcuGraphicsD3D11RegisterResource)

// Kept when the driver has them, empty otherwise.
#define TW_CUDA_OPTIONAL(X)                                                              \
    X(cuDeviceGetUuid, tcuDeviceGetUuid)                                                 \
    X(cuDeviceGetUuid_v2, tcuDeviceGetUuid_v2)                                           \
    X(cuDeviceGetLuid, tcuDeviceGetLuid)                                                 \
    X(cuDeviceGetByPCIBusId, tcuDeviceGetByPCIBusId)                                     \
    X(cuDeviceGetPCIBusId, tcuDeviceGetPCIBusId)                                         \
    X(cuImportExternalMemory, tcuImportExternalMemory)                                   \
    X(cuDestroyExternalMemory, tcuDestroyExternalMemory)                                 \
    X(cuExternalMemoryGetMappedBuffer, tcuExternalMemoryGetMappedBuffer)                 \
    X(cuExternalMemoryGetMappedMipmappedArray, tcuExternalMemoryGetMappedMipmappedArray) \
    X(cuMipmappedArrayGetLevel, tcuMipmappedArrayGetLevel)                               \
    X(cuMipmappedArrayDestroy, tcuMipmappedArrayDestroy)                                 \
    X(cuImportExternalSemaphore, tcuImportExternalSemaphore)                             \
    X(cuDestroyExternalSemaphore, tcuDestroyExternalSemaphore)                           \
    X(cuSignalExternalSemaphoresAsync, tcuSignalExternalSemaphoresAsync)                 \
    X(cuWaitExternalSemaphoresAsync, tcuWaitExternalSemaphoresAsync)                     \
    X(cuArrayGetPlane, tcuArrayGetPlane)                                                 \
    X(cuEGLStreamProducerConnect, tcuEGLStreamProducerConnect)                           \
    X(cuEGLStreamProducerDisconnect, tcuEGLStreamProducerDisconnect)                     \
    X(cuEGLStreamConsumerDisconnect, tcuEGLStreamConsumerDisconnect)                     \
    X(cuEGLStreamProducerPresentFrame, tcuEGLStreamProducerPresentFrame)                 \
    X(cuEGLStreamProducerReturnFrame, tcuEGLStreamProducerReturnFrame)

#define TW_CUVID_REQUIRED(X)                                 \
    X(cuvidCreateDecoder, tcuvidCreateDecoder)               \
    X(cuvidDestroyDecoder, tcuvidDestroyDecoder)             \
    X(cuvidDecodePicture, tcuvidDecodePicture)               \
    X(cuvidGetDecodeStatus, tcuvidGetDecodeStatus)           \
    X(cuvidReconfigureDecoder, tcuvidReconfigureDecoder)     \
    X(cuvidMapVideoFrame64, tcuvidMapVideoFrame64)           \
    X(cuvidUnmapVideoFrame64, tcuvidUnmapVideoFrame64)       \
    X(cuvidCtxLockCreate, tcuvidCtxLockCreate)               \
    X(cuvidCtxLockDestroy, tcuvidCtxLockDestroy)             \
    X(cuvidCtxLock, tcuvidCtxLock)                           \
    X(cuvidCtxUnlock, tcuvidCtxUnlock)                       \
    X(cuvidCreateVideoSource, tcuvidCreateVideoSource)       \
    X(cuvidCreateVideoSourceW, tcuvidCreateVideoSourceW)     \
    X(cuvidDestroyVideoSource, tcuvidDestroyVideoSource)     \
    X(cuvidSetVideoSourceState, tcuvidSetVideoSourceState)   \
    X(cuvidGetVideoSourceState, tcuvidGetVideoSourceState)   \
    X(cuvidGetSourceVideoFormat, tcuvidGetSourceVideoFormat) \
    X(cuvidGetSourceAudioFormat, tcuvidGetSourceAudioFormat) \
    X(cuvidCreateVideoParser, tcuvidCreateVideoParser)       \
    X(cuvidParseVideoData, tcuvidParseVideoData)             \
    X(cuvidDestroyVideoParser, tcuvidDestroyVideoParser)

#define TW_CUVID_OPTIONAL(X) X(cuvidGetDecoderCaps, tcuvidGetDecoderCaps)

typedef NVENCSTATUS NVENCAPI tNvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list);
typedef NVENCSTATUS NVENCAPI tNvEncodeAPIGetMaxSupportedVersion(uint32_t* version);

#define TW_NVENC_REQUIRED(X)                                 \
    X(NvEncodeAPICreateInstance, tNvEncodeAPICreateInstance) \
    X(NvEncodeAPIGetMaxSupportedVersion, tNvEncodeAPIGetMaxSupportedVersion)

#define TW_NVENC_OPTIONAL(X)

#define TW_NV_ENTRY(name, type) type* name = nullptr;

// An entry-point table: the library it came from and one pointer per entry point, by name.
struct CudaFns {
    HMODULE library = nullptr;
    TW_CUDA_REQUIRED(TW_NV_ENTRY)
    TW_CUDA_OPTIONAL(TW_NV_ENTRY)
};
struct CuvidFns {
    HMODULE library = nullptr;
    TW_CUVID_REQUIRED(TW_NV_ENTRY)
    TW_CUVID_OPTIONAL(TW_NV_ENTRY)
};
struct NvencFns {
    HMODULE library = nullptr;
    TW_NVENC_REQUIRED(TW_NV_ENTRY)
};

#undef TW_NV_ENTRY

// The tables, built once per process on the first call of any of the three, complete or null.
// They are independent: a PC may have the encoder without CUDA.
const CudaFns* cuda_fn();
const CuvidFns* cuvid_fn();
const NvencFns* nvenc_fn();

class CudaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Makes a context current on this thread for the scope; pops it at the end only if pushing
// worked.
class CtxPush {
  public:
    explicit CtxPush(CUcontext context);
    ~CtxPush();
    CtxPush(const CtxPush&) = delete;
    CtxPush& operator=(const CtxPush&) = delete;
    bool ok() const { return pushed_; }

  private:
    bool pushed_ = false;
};

// One CUDA device and its retained primary context, kept for the life of the process.
class Cuda {
  public:
    // One picture plane in CUDA device memory.
    struct Plane {
        std::uint64_t pointer = 0;
        std::uint64_t pitch = 0;        // bytes
        std::uint64_t width_bytes = 0;  // bytes
        std::uint64_t height = 0;       // rows
    };

    // Makes the context current on this thread for the life of the scope, then restores the
    // previous one.
    class Scope {
      public:
        // Throws CudaError "cuCtxPushCurrent failed".
        explicit Scope(const Cuda& cuda);

      private:
        CtxPush push_;
    };

    // The CUDA device behind a Direct3D 11 device's adapter, or null when there is none (no CUDA
    // library, no device, not an NVIDIA adapter, or its context can't be made). Devices on the
    // same adapter share one object.
    static Cuda* for_d3d_device(ID3D11Device* device);

    // Retains the device's primary context; throws CudaError.
    explicit Cuda(CUdevice device);
    Cuda(const Cuda&) = delete;
    Cuda& operator=(const Cuda&) = delete;

    CUdevice device() const { return device_; }
    CUcontext context() const { return context_; }

    CUgraphicsResource register_texture(ID3D11Resource* texture) const;
    // Null is ignored, and so is a failure.
    void unregister(CUgraphicsResource resource) const;
    // Copies each plane between device memory and the texture of the same index (at most four
    // textures); the caller's context must be current.
    void copy_textures(std::span<const CUgraphicsResource> resources, std::span<const Plane> planes,
                       bool to_textures, bool synchronise) const;

    // Throws CudaError "<what> failed (CUDA error N)" for a failing result.
    static void check(CUresult result, const char* what);

  private:
    CUdevice device_;
    CUcontext context_ = nullptr;
};

// Raises the GPU scheduling priority of the device's work; a device that can't is left alone.
void favour_gpu(ID3D11Device* device);

}  // namespace tw
