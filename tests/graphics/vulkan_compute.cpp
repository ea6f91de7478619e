// Vulkan compute runner for shader tests.
#include "vulkan_compute.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

namespace gputest {

// One descriptor of a pipeline: its binding number and type.
struct Slot {
    // This is the binding number within the single descriptor set that run() binds at index 0.
    std::uint32_t binding;
    VkDescriptorType type;
    // Defaulted equality lets matches() compare a whole binding list at once.
    bool operator==(const Slot&) const = default;
};

// A compute pipeline with its layouts, for one shader and set of bindings.
struct CachedPipeline {
    // These hold the code and bindings the objects were built from. create() records them only
    // once every object exists.
    std::vector<std::uint32_t> spirv;
    std::vector<Slot> bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    // An empty or failed cache never matches, because its pipeline is null. The comparison depends
    // on order, so the same slots listed in another order cause a rebuild.
    bool matches(const std::vector<std::uint32_t>& code, const std::vector<Slot>& wanted) const {
        return pipeline != VK_NULL_HANDLE && code == spirv && wanted == bindings;
    }
    // Destroys in reverse order of creation and skips null handles, so a cache built only part way
    // is released too. The reset then leaves it empty.
    void destroy(VkDevice device) {
        if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
        if (module) vkDestroyShaderModule(device, module, nullptr);
        if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        *this = CachedPipeline{};
    }
    bool create(VkDevice device, const std::vector<std::uint32_t>& code, const std::vector<Slot>& wanted,
                std::string& error);
};

// Owns the instance, the device and the one cached pipeline. The destructor releases the pipeline
// before the device and the device before the instance, since Vulkan objects must go before their
// parent.
struct VulkanCompute::Device {
    CachedPipeline pipeline;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // The index of the compute-capable family chosen by pick_device; the single queue is taken
    // from it.
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};

    ~Device() {
        if (device) pipeline.destroy(device);
        if (device) vkDestroyDevice(device, nullptr);
        if (instance) vkDestroyInstance(instance, nullptr);
    }
};

namespace {

// A zeroed Vulkan description of the given structure type.
template <class T>
T described(VkStructureType type) {
    // Value-initialising zeroes every field, pNext included, so callers set only what they need.
    T value{};
    value.sType = type;
    return value;
}

} // namespace

// Builds the set layout, pipeline layout, shader module and pipeline in that order, each using the
// one before. On any failure, fail() releases what exists, leaves the cache empty and puts the
// failing call's name in error.
bool CachedPipeline::create(VkDevice device, const std::vector<std::uint32_t>& code,
                            const std::vector<Slot>& wanted, std::string& error) {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (const Slot& slot : wanted)
        layout_bindings.push_back({slot.binding, slot.type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    auto layout_info = described<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    layout_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
    layout_info.pBindings = layout_bindings.data();
    auto fail = [&](const char* what) {
        destroy(device);
        error = what;
        return false;
    };
    if (vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &set_layout) != VK_SUCCESS)
        return fail("vkCreateDescriptorSetLayout failed");
    auto pipeline_layout_info = described<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pipeline_layout_info.setLayoutCount = 1;
    // A single set layout, matching the one set that run() binds at index 0.
    pipeline_layout_info.pSetLayouts = &set_layout;
    if (vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr, &layout) != VK_SUCCESS)
        return fail("vkCreatePipelineLayout failed");
    auto module_info = described<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // codeSize is in bytes, four per SPIR-V word.
    module_info.codeSize = code.size() * sizeof(std::uint32_t);
    module_info.pCode = code.data();
    if (vkCreateShaderModule(device, &module_info, nullptr, &module) != VK_SUCCESS)
        return fail("vkCreateShaderModule failed");
    auto pipeline_info = described<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    pipeline_info.stage =
        described<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    // The shader's entry point must be named main.
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    if (vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline) != VK_SUCCESS)
        return fail("vkCreateComputePipelines failed");
    // Recorded last, so matches() sees them only for a complete pipeline.
    spirv = code;
    bindings = wanted;
    return true;
}

namespace {

// Takes the first physical device, in the driver's order, that has any compute-capable queue
// family, and the first such family on it. Properties and memory types are read for that device
// only.
bool pick_device(VulkanCompute::Device& d) {
    std::uint32_t count = 0;
    // The first call asks only for the count; no devices means false.
    if (vkEnumeratePhysicalDevices(d.instance, &count, nullptr) != VK_SUCCESS || count == 0) return false;
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(d.instance, &count, devices.data());
    for (VkPhysicalDevice physical : devices) {
        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
        std::vector<VkQueueFamilyProperties> properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, properties.data());
        for (std::uint32_t f = 0; f < families; ++f) {
            if (!(properties[f].queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
            d.physical = physical;
            d.queue_family = f;
            vkGetPhysicalDeviceProperties(physical, &d.properties);
            vkGetPhysicalDeviceMemoryProperties(physical, &d.memory);
            return true;
        }
    }
    return false;
}

// Resources of one run, released in reverse order of creation.
class Cleanup {
public:
    // Steps run newest first, so objects are released in reverse order of creation on every return
    // path of run().
    ~Cleanup() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

private:
    std::vector<std::function<void()>> steps_;
};

// mapped stays valid for the buffer's life. size is the size asked for, which can be less than the
// allocation.
struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
};

bool make_buffer(const VulkanCompute::Device& d, VkBufferUsageFlags usage, VkDeviceSize size, HostBuffer& out,
                 Cleanup& cleanup) {
    auto info = described<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(d.device, &info, nullptr, &out.buffer) != VK_SUCCESS) return false;
    // Each object registers its release as soon as it exists, so a later failure still frees it.
    cleanup.add([device = d.device, buffer = out.buffer] { vkDestroyBuffer(device, buffer, nullptr); });
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(d.device, out.buffer, &requirements);
    // Host-coherent memory makes a memcpy through the mapping visible without flush or invalidate
    // calls.
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::uint32_t type = ~0u;
    for (std::uint32_t i = 0; i < d.memory.memoryTypeCount; ++i)
        if ((requirements.memoryTypeBits & (1u << i)) && (d.memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    if (type == ~0u) return false;
    auto allocate = described<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // The allocation is what the driver asks for, which can exceed size.
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    if (vkAllocateMemory(d.device, &allocate, nullptr, &out.memory) != VK_SUCCESS) return false;
    cleanup.add([device = d.device, memory = out.memory] { vkFreeMemory(device, memory, nullptr); });
    if (vkBindBufferMemory(d.device, out.buffer, out.memory, 0) != VK_SUCCESS) return false;
    // Left mapped: freeing the memory ends the mapping.
    if (vkMapMemory(d.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped) != VK_SUCCESS) return false;
    out.size = size;
    return true;
}

// A storage image of RGBA 32-bit floats in device memory, with its view.
constexpr VkFormat texel_format = VK_FORMAT_R32G32B32A32_SFLOAT;
// Bytes per texel: four 32-bit floats.
constexpr VkDeviceSize texel_bytes = 16;
struct DeviceImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

bool make_image(const VulkanCompute::Device& d, std::uint32_t width, std::uint32_t height, DeviceImage& out,
                Cleanup& cleanup) {
    auto info = described<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = texel_format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(d.device, &info, nullptr, &out.image) != VK_SUCCESS) return false;
    cleanup.add([device = d.device, image = out.image] { vkDestroyImage(device, image, nullptr); });
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(d.device, out.image, &requirements);
    std::uint32_t type = ~0u;
    // Images take the first allowed memory type with no host access required, since they are read
    // back through a copy.
    for (std::uint32_t i = 0; i < d.memory.memoryTypeCount && type == ~0u; ++i)
        if (requirements.memoryTypeBits & (1u << i)) type = i;
    if (type == ~0u) return false;
    auto allocate = described<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    if (vkAllocateMemory(d.device, &allocate, nullptr, &out.memory) != VK_SUCCESS) return false;
    cleanup.add([device = d.device, memory = out.memory] { vkFreeMemory(device, memory, nullptr); });
    if (vkBindImageMemory(d.device, out.image, out.memory, 0) != VK_SUCCESS) return false;
    auto view = described<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.image = out.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = texel_format;
    // Colour aspect, one mip level, one layer.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(d.device, &view, nullptr, &out.view) != VK_SUCCESS) return false;
    cleanup.add([device = d.device, image_view = out.view] { vkDestroyImageView(device, image_view, nullptr); });
    return true;
}

// Every transition ends in the general layout, which both the storage-image access and the
// transfers here use. The access and stage masks make the earlier work finish before the later
// work starts.
void image_barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkAccessFlags source_access,
                   VkPipelineStageFlags source_stage, VkAccessFlags target_access, VkPipelineStageFlags target_stage) {
    auto barrier = described<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = target_access;
    barrier.oldLayout = from;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, source_stage, target_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Into the general layout, every texel -1, ready for the shader.
void record_clear(VkCommandBuffer commands, VkImage image) {
    // Starting from undefined discards the old contents and waits on no earlier work.
    image_barrier(commands, image, VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue untouched{};
    // -1 in every channel marks texels the shader never wrote.
    for (float& channel : untouched.float32) channel = -1.0f;
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_GENERAL, &untouched, 1, &whole);
    // The image is already general here; this barrier only makes the clear finish before the
    // shader reads or writes.
    image_barrier(commands, image, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

// After the dispatch: the image's texels into a host buffer.
void record_copy_out(VkCommandBuffer commands, VkImage image, std::uint32_t width, std::uint32_t height,
                     VkBuffer target) {
    // Shader writes must land before the copy reads them.
    image_barrier(commands, image, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    // bufferOffset, bufferRowLength and bufferImageHeight stay 0, so rows are packed tightly at
    // width x 16 bytes each.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_GENERAL, target, 1, &region);
}

} // namespace

VulkanCompute::VulkanCompute(std::unique_ptr<Device> device) : device_(std::move(device)) {}
VulkanCompute::~VulkanCompute() = default;

// Makes a Vulkan 1.1 instance with no layers or extensions, picks a device, and makes a logical
// device with one queue. On failure, reason says why and nullptr is returned; the Device
// destructor then releases whatever was made.
std::unique_ptr<VulkanCompute> VulkanCompute::create(std::string& reason) {
    auto d = std::make_unique<Device>();
    auto app = described<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "krvl shader tests";
    app.apiVersion = VK_API_VERSION_1_1;
    auto instance = described<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instance.pApplicationInfo = &app;
    if (vkCreateInstance(&instance, nullptr, &d->instance) != VK_SUCCESS) {
        // Nulled so the destructor does not destroy a handle that was never created.
        d->instance = VK_NULL_HANDLE;
        reason = "no Vulkan instance could be created";
        return nullptr;
    }
    if (!pick_device(*d)) {
        reason = "no Vulkan device with a compute queue";
        return nullptr;
    }
    const float priority = 1.0f;
    auto queue = described<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue.queueFamilyIndex = d->queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    auto device = described<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    device.queueCreateInfoCount = 1;
    device.pQueueCreateInfos = &queue;
    if (vkCreateDevice(d->physical, &device, nullptr, &d->device) != VK_SUCCESS) {
        d->device = VK_NULL_HANDLE;
        reason = "the Vulkan device could not be created";
        return nullptr;
    }
    vkGetDeviceQueue(d->device, d->queue_family, 0, &d->queue);
    return std::unique_ptr<VulkanCompute>(new VulkanCompute(std::move(d)));
}

// deviceName is a NUL-terminated fixed array; the string copies up to the NUL.
std::string VulkanCompute::device_name() const { return device_->properties.deviceName; }

// The same run with no storage images.
bool VulkanCompute::run(const std::vector<std::uint32_t>& spirv, const std::vector<StorageBinding>& storage,
                        std::uint32_t uniform_binding, const void* uniform, std::size_t uniform_size,
                        std::uint32_t groups_x, std::uint32_t groups_y, std::string& error) {
    return run(spirv, storage, {}, uniform_binding, uniform, uniform_size, groups_x, groups_y, error);
}

// Everything made here goes into cleanup and is released on return, whether the run succeeds or
// fails; only the pipeline cache outlives the call. fail() only sets error and leaves the cache
// alone.
bool VulkanCompute::run(const std::vector<std::uint32_t>& spirv, const std::vector<StorageBinding>& storage,
                        const std::vector<ImageBinding>& images, std::uint32_t uniform_binding, const void* uniform,
                        std::size_t uniform_size, std::uint32_t groups_x, std::uint32_t groups_y,
                        std::string& error) {
    const Device& d = *device_;
    Cleanup cleanup;
    auto fail = [&](const char* what) {
        error = what;
        return false;
    };

    // Buffers: the storage buffers (at least one word each), then the uniform block.
    std::vector<HostBuffer> buffers(storage.size());
    for (std::size_t i = 0; i < storage.size(); ++i) {
        const std::vector<std::uint32_t>& words = *storage[i].words;
        // A zero-size buffer cannot be created, so an empty vector still gets one word, left zero
        // by the memset.
        const VkDeviceSize size = std::max<std::size_t>(words.size(), 1) * sizeof(std::uint32_t);
        if (!make_buffer(d, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, size, buffers[i], cleanup))
            return fail("a storage buffer could not be created");
        std::memset(buffers[i].mapped, 0, size);
        std::memcpy(buffers[i].mapped, words.data(), words.size() * sizeof(std::uint32_t));
    }
    HostBuffer uniform_buffer;
    if (!make_buffer(d, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, uniform_size, uniform_buffer, cleanup))
        return fail("the uniform buffer could not be created");
    std::memcpy(uniform_buffer.mapped, uniform, uniform_size);
    // Images, each with a host buffer its texels are copied into.
    std::vector<DeviceImage> device_images(images.size());
    std::vector<HostBuffer> image_copies(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!make_image(d, images[i].width, images[i].height, device_images[i], cleanup))
            return fail("a storage image could not be created");
        // Read-back room for width x height texels of 16 bytes each: a 4 x 2 image needs 128
        // bytes.
        const VkDeviceSize size = VkDeviceSize(images[i].width) * images[i].height * texel_bytes;
        if (!make_buffer(d, VK_BUFFER_USAGE_TRANSFER_DST_BIT, size, image_copies[i], cleanup))
            return fail("an image read-back buffer could not be created");
    }

    // Layout and pipeline: kept from the previous run with the same shader and bindings.
    std::vector<Slot> bindings;
    // The binding order is storage buffers, then images, then the uniform block. The descriptor
    // writes below rely on the same order for their index ranges.
    for (const StorageBinding& b : storage) bindings.push_back({b.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
    for (const ImageBinding& b : images) bindings.push_back({b.binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE});
    bindings.push_back({uniform_binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER});
    // A different shader or binding list rebuilds the cache. If create() fails, it has already
    // written error and left the cache empty.
    if (!device_->pipeline.matches(spirv, bindings)) {
        device_->pipeline.destroy(d.device);
        if (!device_->pipeline.create(d.device, spirv, bindings, error)) return false;
    }
    const VkDescriptorSetLayout set_layout = device_->pipeline.set_layout;
    const VkPipelineLayout pipeline_layout = device_->pipeline.layout;
    const VkPipeline pipeline = device_->pipeline.pipeline;

    const VkDescriptorPoolSize pool_sizes[] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<std::uint32_t>(std::max<std::size_t>(storage.size(), 1))},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, static_cast<std::uint32_t>(std::max<std::size_t>(images.size(), 1))},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    auto pool_info = described<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 3;
    pool_info.pPoolSizes = pool_sizes;
    VkDescriptorPool pool;
    if (vkCreateDescriptorPool(d.device, &pool_info, nullptr, &pool) != VK_SUCCESS)
        return fail("vkCreateDescriptorPool failed");
    cleanup.add([&] { vkDestroyDescriptorPool(d.device, pool, nullptr); });
    auto set_info = described<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    set_info.descriptorPool = pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &set_layout;
    VkDescriptorSet set;
    if (vkAllocateDescriptorSets(d.device, &set_info, &set) != VK_SUCCESS) return fail("vkAllocateDescriptorSets failed");
    // Sized before any pointer into them is taken, so the addresses stored in writes stay valid.
    // The last slot of infos belongs to the uniform block.
    std::vector<VkDescriptorBufferInfo> infos(storage.size() + 1);
    std::vector<VkDescriptorImageInfo> image_infos(images.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        writes[i] = described<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = set;
        writes[i].dstBinding = bindings[i].binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].type;
        if (i < storage.size()) {
            infos[i] = {buffers[i].buffer, 0, VK_WHOLE_SIZE};
            writes[i].pBufferInfo = &infos[i];
        } else if (i < storage.size() + images.size()) {
            const std::size_t image = i - storage.size();
            // Storage images take no sampler and are bound in the general layout that record_clear
            // leaves them in.
            image_infos[image] = {VK_NULL_HANDLE, device_images[image].view, VK_IMAGE_LAYOUT_GENERAL};
            writes[i].pImageInfo = &image_infos[image];
        } else {
            infos[storage.size()] = {uniform_buffer.buffer, 0, VK_WHOLE_SIZE};
            writes[i].pBufferInfo = &infos[storage.size()];
        }
    }
    vkUpdateDescriptorSets(d.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

    // One command buffer: clear the images, dispatch, copy the images out, then
    // make every write visible to the host.
    auto command_pool_info = described<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    command_pool_info.queueFamilyIndex = d.queue_family;
    VkCommandPool command_pool;
    if (vkCreateCommandPool(d.device, &command_pool_info, nullptr, &command_pool) != VK_SUCCESS)
        return fail("vkCreateCommandPool failed");
    cleanup.add([&] { vkDestroyCommandPool(d.device, command_pool, nullptr); });
    auto command_info = described<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    command_info.commandPool = command_pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    VkCommandBuffer commands;
    if (vkAllocateCommandBuffers(d.device, &command_info, &commands) != VK_SUCCESS)
        return fail("vkAllocateCommandBuffers failed");
    auto begin = described<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    // Clears come before the bind and dispatch, so the shader finds every image in the general
    // layout and filled with -1.
    for (const DeviceImage& image : device_images) record_clear(commands, image.image);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(commands, groups_x, groups_y, 1);
    for (std::size_t i = 0; i < images.size(); ++i)
        record_copy_out(commands, device_images[i].image, images[i].width, images[i].height, image_copies[i].buffer);
    // Makes shader and copy writes visible to host reads once the fence signals.
    auto barrier = described<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    if (vkEndCommandBuffer(commands) != VK_SUCCESS) return fail("vkEndCommandBuffer failed");
    auto fence_info = described<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence;
    if (vkCreateFence(d.device, &fence_info, nullptr, &fence) != VK_SUCCESS) return fail("vkCreateFence failed");
    cleanup.add([&] { vkDestroyFence(d.device, fence, nullptr); });
    auto submit = described<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    if (vkQueueSubmit(d.queue, 1, &submit, fence) != VK_SUCCESS) return fail("vkQueueSubmit failed");
    // Waits with no time limit.
    if (vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) return fail("vkWaitForFences failed");

    // Copies back as many words as each vector held, overwriting the caller's inputs with the
    // shader's results.
    for (std::size_t i = 0; i < storage.size(); ++i)
        std::memcpy(storage[i].words->data(), buffers[i].mapped, storage[i].words->size() * sizeof(std::uint32_t));
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Four values per texel, in row order, matching the tightly packed copy.
        images[i].texels->resize(std::size_t(images[i].width) * images[i].height * 4);
        std::memcpy(images[i].texels->data(), image_copies[i].mapped, image_copies[i].size);
    }
    return true;
}

// Reads the whole file as bytes and packs them into 32-bit words in host byte order. A missing
// file gives no words, and any bytes past the last whole word are dropped.
std::vector<std::uint32_t> read_spirv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

namespace {

// CI runs (CI=true) must run the shader tests: there a machine without a
// device fails them rather than letting them skip.
bool device_required() {
    // Only the exact value "true" counts.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// A fatal failure of the calling test: its body does not run after it.
void fail_without_device(const std::string& reason) {
    FAIL() << "CI=true: the shader tests need a Vulkan device (lavapipe: mesa-vulkan-drivers): " << reason;
}

} // namespace

// The device is made once, on the first call, through local static initialisation. Every later
// call returns it and copies back the reason its creation gave.
VulkanCompute* shared_device(std::string& reason) {
    static std::string failure;
    // Never destroyed: driver state may be gone by the time static objects are.
    static VulkanCompute* const device = VulkanCompute::create(failure).release();
    reason = failure;
    // On CI each caller fails when there is no device; elsewhere it gets nullptr and the reason.
    if (device == nullptr && device_required()) fail_without_device(failure);
    return device;
}

} // namespace gputest
