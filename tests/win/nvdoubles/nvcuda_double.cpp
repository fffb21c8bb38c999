// A stand-in for the NVIDIA CUDA driver library: a device behind every Direct3D adapter, one
// primary context, and graphics resources that map and copy as bookkeeping only.

#include <windows.h>

#include <atomic>
#include <cstring>

#include <ffnvcodec/dynlink_cuda.h>

#include "double_exports.h"
#include "double_stats.h"


namespace {

constexpr int SUCCESS = 0;

NvDoubleStats g_stats;
int g_context_tag;         // its address is the one context
int g_array_tag;           // its address is every mapped array
thread_local int t_depth;  // contexts pushed and not yet popped on this thread

}  // namespace

EXPORT NvDoubleStats* double_stats() {
    return &g_stats;
}
EXPORT int double_context_depth() {
    return t_depth;
}

EXPORT int cuInit(unsigned) {
    return SUCCESS;
}
EXPORT int cuDriverGetVersion(int* version) {
    *version = 12010;
    return SUCCESS;
}
EXPORT int cuDeviceGetCount(int* count) {
    *count = 1;
    return SUCCESS;
}
EXPORT int cuDeviceGet(int* device, int ordinal) {
    if (ordinal != 0) return 101;  // invalid device
    *device = 0;
    return SUCCESS;
}
EXPORT int cuD3D11GetDevice(int* device, void* adapter) {
    if (!adapter) return 1;
    *device = 0;
    return SUCCESS;
}
EXPORT int cuDevicePrimaryCtxSetFlags(int, unsigned) {
    return SUCCESS;
}
EXPORT int cuDevicePrimaryCtxRetain(void** context, int device) {
    if (device != 0) return 101;
    *context = &g_context_tag;
    ++g_stats.primary_retained;
    return SUCCESS;
}
EXPORT int cuDevicePrimaryCtxRelease(int device) {
    if (device != 0) return 101;
    ++g_stats.primary_released;
    return SUCCESS;
}
EXPORT int cuCtxPushCurrent_v2(void* context) {
    if (context != &g_context_tag) return 201;  // invalid context
    ++g_stats.contexts_pushed;
    ++t_depth;
    return SUCCESS;
}
EXPORT int cuCtxPopCurrent_v2(void** previous) {
    ++g_stats.contexts_popped;
    if (t_depth > 0) --t_depth;
    if (previous) *previous = &g_context_tag;
    return SUCCESS;
}
EXPORT int cuCtxSynchronize() {
    ++g_stats.synchronised;
    return SUCCESS;
}
EXPORT int cuGraphicsD3D11RegisterResource(void** resource, void* texture, unsigned) {
    if (!texture) return 1;
    *resource = texture;
    ++g_stats.resources_registered;
    return SUCCESS;
}
EXPORT int cuGraphicsUnregisterResource(void*) {
    ++g_stats.resources_unregistered;
    return SUCCESS;
}
EXPORT int cuGraphicsMapResources(unsigned count, void**, void*) {
    g_stats.last_mapped = count;
    ++g_stats.maps;
    return SUCCESS;
}
EXPORT int cuGraphicsUnmapResources(unsigned, void**, void*) {
    ++g_stats.unmaps;
    return SUCCESS;
}
EXPORT int cuGraphicsSubResourceGetMappedArray(void** array, void* resource, unsigned, unsigned) {
    if (!resource) return 400;  // invalid handle
    *array = &g_array_tag;
    return SUCCESS;
}
// Copies to and from the graphics card are counted only, but "device memory" here is host memory
// (the video decoder double maps its pictures there), so a copy from it to the host is done.
EXPORT int cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
    ++g_stats.copies;
    if (copy->srcMemoryType == CU_MEMORYTYPE_DEVICE && copy->dstMemoryType == CU_MEMORYTYPE_HOST) {
        if (!copy->srcDevice || !copy->dstHost || copy->srcPitch < copy->WidthInBytes ||
            copy->dstPitch < copy->WidthInBytes)
            return 1;
        const auto* from = reinterpret_cast<const unsigned char*>(copy->srcDevice);
        auto* to = static_cast<unsigned char*>(copy->dstHost);
        for (size_t row = 0; row < copy->Height; ++row)
            std::memcpy(to + row * copy->dstPitch, from + row * copy->srcPitch, copy->WidthInBytes);
    }
    return SUCCESS;
}

// The rest exist so that the library looks complete; this device can't do them.
UNSUPPORTED(cuDeviceGetAttribute)
UNSUPPORTED(cuDeviceGetName)
UNSUPPORTED(cuDeviceComputeCapability)
UNSUPPORTED(cuCtxCreate_v2)
UNSUPPORTED(cuCtxGetStreamPriorityRange)
UNSUPPORTED(cuCtxGetCurrent)
UNSUPPORTED(cuCtxSetLimit)
UNSUPPORTED(cuCtxDestroy_v2)
UNSUPPORTED(cuMemAlloc_v2)
UNSUPPORTED(cuMemAllocPitch_v2)
UNSUPPORTED(cuMemAllocManaged)
UNSUPPORTED(cuMemsetD8Async)
UNSUPPORTED(cuMemsetD16Async)
UNSUPPORTED(cuMemsetD32Async)
UNSUPPORTED(cuMemsetD2D8Async)
UNSUPPORTED(cuMemsetD2D16Async)
UNSUPPORTED(cuMemsetD2D32Async)
UNSUPPORTED(cuMemFree_v2)
UNSUPPORTED(cuMemHostAlloc)
UNSUPPORTED(cuMemFreeHost)
#ifndef TW_LACKING_ENTRY
// A driver older than stream-ordered allocation lacks this one.
UNSUPPORTED(cuMemAllocAsync)
#endif
UNSUPPORTED(cuMemFreeAsync)
UNSUPPORTED(cuMemcpy)
UNSUPPORTED(cuMemcpyAsync)
UNSUPPORTED(cuMemcpy2DAsync_v2)
UNSUPPORTED(cuMemcpyHtoD_v2)
UNSUPPORTED(cuMemcpyHtoDAsync_v2)
UNSUPPORTED(cuMemcpyDtoH_v2)
UNSUPPORTED(cuMemcpyDtoHAsync_v2)
UNSUPPORTED(cuMemcpyDtoD_v2)
UNSUPPORTED(cuMemcpyDtoDAsync_v2)
UNSUPPORTED(cuGetErrorName)
UNSUPPORTED(cuGetErrorString)
UNSUPPORTED(cuCtxGetDevice)
UNSUPPORTED(cuDevicePrimaryCtxGetState)
UNSUPPORTED(cuDevicePrimaryCtxReset)
UNSUPPORTED(cuStreamCreate)
UNSUPPORTED(cuStreamCreateWithPriority)
UNSUPPORTED(cuStreamQuery)
UNSUPPORTED(cuStreamSynchronize)
UNSUPPORTED(cuStreamDestroy_v2)
UNSUPPORTED(cuStreamAddCallback)
UNSUPPORTED(cuStreamWaitEvent)
UNSUPPORTED(cuEventCreate)
UNSUPPORTED(cuEventDestroy_v2)
UNSUPPORTED(cuEventSynchronize)
UNSUPPORTED(cuEventQuery)
UNSUPPORTED(cuEventRecord)
UNSUPPORTED(cuLaunchKernel)
UNSUPPORTED(cuLaunchHostFunc)
UNSUPPORTED(cuLinkCreate)
UNSUPPORTED(cuLinkAddData)
UNSUPPORTED(cuLinkComplete)
UNSUPPORTED(cuLinkDestroy)
UNSUPPORTED(cuModuleLoadData)
UNSUPPORTED(cuModuleUnload)
UNSUPPORTED(cuModuleGetFunction)
UNSUPPORTED(cuModuleGetGlobal)
UNSUPPORTED(cuTexObjectCreate)
UNSUPPORTED(cuTexObjectDestroy)
UNSUPPORTED(cuGLGetDevices_v2)
UNSUPPORTED(cuGraphicsGLRegisterImage)
UNSUPPORTED(cuGraphicsResourceGetMappedPointer_v2)
UNSUPPORTED(cuArrayCreate_v2)
UNSUPPORTED(cuArray3DCreate_v2)
UNSUPPORTED(cuArrayDestroy)
UNSUPPORTED(cuArray3DGetDescriptor_v2)
UNSUPPORTED(cuD3D11GetDevices)
UNSUPPORTED(cuDeviceGetUuid)
UNSUPPORTED(cuDeviceGetLuid)
