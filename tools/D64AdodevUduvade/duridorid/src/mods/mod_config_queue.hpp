#pragma once
// The queue of requests for the configuration-saving thread.

#include <variant>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "recomp/mods.hpp"

namespace recomp::mods {

// The alternative index is the message kind.
using ModConfigQueueVariant =
    std::variant<ModConfigQueueSaveMod, ModConfigQueueSave, ModConfigQueueEnd, ModConfigSetLatestGamemode>;

class ModConfigQueue : public moodycamel::BlockingConcurrentQueue<ModConfigQueueVariant> {};

} // namespace recomp::mods
