/*
 * A process-wide pool hands out page-rounded blocks from large dual-view reservations, first fit
 * over each reservation's sorted free runs. Blocks are taken back when their last shared_ptr
 * drops. allocate scans the existing reservations under the mutex and maps a new one only when
 * none has room. release merges the freed run into its neighbours and unmaps a reservation that
 * has become idle while another idle one exists. Each block keeps a raw pointer to its
 * reservation; the pool that owns the reservations is never destroyed.
 */
#include "executable_memory.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace D64Ovodir::live {

namespace {

// Reservations are this large unless a block needs more; a mod's batch and
// each of its shims take a few pages or one.
constexpr size_t kReservationBytes = size_t{4} << 20;

size_t whole_pages(size_t size) {
    // Zero counts as one page: 0 and 1 both give 4096, and 4097 gives 8192.
    return (std::max<size_t>(size, 1) + kPageBytes - 1) / kPageBytes * kPageBytes;
}

} // namespace

// One reservation: its two views and its free page runs (offset -> length,
// adjacent runs merged).
struct ExecutableBlock::Reservation {
    DualView views;
    size_t size = 0;
    std::map<size_t, size_t> free_runs;

    // A reservation is idle when one run covers all of it.
    bool idle() const { return free_runs.size() == 1 && free_runs.begin()->second == size; }

    // The lowest run that fits, split; npos when none does.
    size_t take(size_t length) {
        for (auto it = free_runs.begin(); it != free_runs.end(); ++it) {
            // Take free runs {0:8192, 16384:4096}: taking 4096 returns 0 and leaves {4096:4096,
            // 16384:4096}.
            if (it->second >= length) {
                const size_t offset = it->first;
                const size_t rest = it->second - length;
                free_runs.erase(it);
                if (rest != 0) {
                    free_runs.emplace(offset + length, rest);
                }
                return offset;
            }
        }
        return npos;
    }

    void give_back(size_t offset, size_t length) {
        auto next = free_runs.lower_bound(offset);
        // Freeing 4096 bytes at 4096 between the runs {0:4096} and {8192:4096} first absorbs the
        // following run and then joins the preceding one, leaving {0:12288}.
        if (next != free_runs.end() && offset + length == next->first) {
            length += next->second;
            next = free_runs.erase(next);
        }
        if (next != free_runs.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == offset) {
                previous->second += length;
                return;
            }
        }
        free_runs.emplace(offset, length);
    }

    static constexpr size_t npos = ~size_t{0};
};

class ExecutablePool {
    using Reservation = ExecutableBlock::Reservation;

public:
    static ExecutablePool& instance() {
        static auto* pool = new ExecutablePool; // outlives every block, even at exit
        return *pool;
    }

    std::shared_ptr<ExecutableBlock> allocate(size_t size, std::string& failure) {
        const size_t length = whole_pages(size);
        std::lock_guard lock{mutex};
        for (const auto& r : reservations) {
            if (const size_t offset = r->take(length); offset != Reservation::npos) {
                return block(*r, offset, length);
            }
        }
        auto fresh = std::make_unique<Reservation>();
        // The reservation is 4 MiB unless the block is larger; a 5 MiB block gets a reservation of
        // exactly its size.
        fresh->size = std::max(kReservationBytes, length);
        std::string refusal;
        fresh->views = reserve_dual_view(fresh->size, refusal);
        if (fresh->views.writable == nullptr) {
            failure =
                "executable memory of " + std::to_string(fresh->size) + " bytes could not be reserved: " + refusal;
            return nullptr;
        }
        fresh->free_runs.emplace(0, fresh->size);
        reservations.push_back(std::move(fresh));
        Reservation& r = *reservations.back();
        // This take cannot fail, since the single run covers the whole reservation.
        return block(r, r.take(length), length);
    }

    void release(Reservation* reservation, const uint8_t* code, size_t length) {
        std::lock_guard lock{mutex};
        // The offset is measured from the executable view because the block returns its code
        // pointer.
        reservation->give_back(static_cast<size_t>(code - reservation->views.executable), length);
        if (!reservation->idle()) {
            return;
        }
        // One idle reservation stays for the next batches; a second goes
        // back to the system.
        const bool another_idle = std::any_of(reservations.begin(), reservations.end(), [&](const auto& r) {
            return r.get() != reservation && r->idle();
        });
        if (another_idle) {
            release_dual_view(reservation->views, reservation->size);
            // Erasing destroys the Reservation, so `reservation` must not be used after this.
            std::erase_if(reservations, [&](const auto& r) { return r.get() == reservation; });
        }
    }

private:
    static std::shared_ptr<ExecutableBlock> block(Reservation& r, size_t offset, size_t length) {
        return std::shared_ptr<ExecutableBlock>(
            new ExecutableBlock(r.views.writable + offset, r.views.executable + offset, length, &r));
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<Reservation>> reservations;
};

std::shared_ptr<ExecutableBlock> ExecutableBlock::allocate(size_t size, std::string& failure) {
    return ExecutablePool::instance().allocate(size, failure);
}

ExecutableBlock::~ExecutableBlock() {
    // The tables are unregistered before the pages go back, since another block may reuse them at
    // once.
    unwind.reset();
    ExecutablePool::instance().release(reservation, code_view, length);
}

bool ExecutableBlock::seal() {
    return flush_instruction_cache(code_view, length);
}

void ExecutableBlock::keep(std::unique_ptr<UnwindRegistration> registration) {
    unwind = std::move(registration);
}

} // namespace D64Ovodir::live
