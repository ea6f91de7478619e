#include "executable_memory.hpp"

namespace D64Ovodir::live {

std::shared_ptr<ExecutableBlock> ExecutableBlock::allocate(size_t size) {
    if (size == 0) {
        size = 1;
    }
    uint8_t* pages = reserve_writable_pages(size);
    if (pages == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<ExecutableBlock>(new ExecutableBlock(pages, size));
}

ExecutableBlock::~ExecutableBlock() {
    release_pages(bytes, length);
}

bool ExecutableBlock::seal() {
    return make_pages_executable(bytes, length);
}

} // namespace D64Ovodir::live
