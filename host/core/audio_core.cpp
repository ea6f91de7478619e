// The audio backend's queue, block ring and worker loop. The device and the
// wait event are platform seams; everything here is portable.
#include <algorithm>
#include <array>
#include <iostream>

#include "host/audio_backend.hpp"
#include "host/wav_capture.hpp"

namespace {

// After a device reset every block is finished; a device that still holds
// one is given this many 10 ms waits before it is given up.
constexpr int reclaim_attempts = 100;

bool any_non_zero(const std::int16_t* samples, std::size_t count) {
    return std::any_of(samples, samples + count, [](std::int16_t s) { return s != 0; });
}

} // namespace

Win32AudioBackend::Win32AudioBackend() : blocks_(std::make_unique<std::array<Block, audio_block_count>>()) {}

Win32AudioBackend::~Win32AudioBackend() {
    accepting_.store(false);
    shutdown();
}

void Win32AudioBackend::queue_samples(const std::int16_t* samples, std::size_t count) {
    if (!accepting_.load() || samples == nullptr || count == 0) return;
    const bool silent = !any_non_zero(samples, count);
    const std::uint32_t current_rate = rate.load();
    // The padded frame of an odd count is counted like any other, so that
    // the worker's 576 frames a block never take more than was added.
    const std::uint64_t frames = (count + 1) / 2;
    {
        std::unique_lock lock{queue_mutex_};
        const std::uint64_t buffered = queue_.size() / 2 + in_flight.load() * audio_block_frames;
        if (audio_overrun_frames(current_rate) < buffered) {
            overruns.fetch_add(1);
            if (silent) {
                silent_discarded.fetch_add(1);
                lock.unlock();
                if (!overrun_warned_.exchange(true)) {
                    std::cerr << "[Audio] Queue exceeded 400 ms; dropping silent buffers to keep the game thread "
                                 "running.\n";
                }
                return;
            }
            const std::uint64_t dropped = queue_.size() / 2;
            subtract_pending(dropped);
            frames_replaced.fetch_add(dropped);
            queue_.clear();
        }
        // Each frame arrives as right, left (RDRAM word order) and is queued
        // as left, right. An odd last value is queued as a silent frame.
        const std::size_t pairs = count / 2;
        const std::size_t base = queue_.size();
        queue_.resize(base + frames * 2);
        std::int16_t* out = queue_.data() + base;
        for (std::size_t i = 0; i < pairs; i++) {
            out[2 * i] = samples[2 * i + 1];
            out[2 * i + 1] = samples[2 * i];
        }
        if (count % 2 != 0) {
            out[2 * pairs] = 0;
            out[2 * pairs + 1] = 0;
        }
        pending_frames.fetch_add(frames);
    }
    const std::uint32_t number = buffers_queued.fetch_add(1);
    samples_queued.fetch_add(count);
    if (!silent) non_silent_accepts.fetch_add(1);
    if (number < 3) {
        std::cout << "[Audio Buffer #" << number << "] Queued " << count << " samples at " << current_rate
                  << " Hz\n";
    }
    event_.signal();
}

std::uint64_t Win32AudioBackend::frames_remaining() {
    std::lock_guard lock{queue_mutex_};
    return queue_.size() / 2 + in_flight.load() * audio_block_frames;
}

void Win32AudioBackend::set_frequency(std::uint32_t hz) {
    rate.store(hz == 0 ? audio_default_rate : hz);
    event_.signal();
}

void Win32AudioBackend::start(std::unique_ptr<AudioDevice> device, std::function<void()> ai_message,
                              std::filesystem::path capture_directory, std::function<void()> thread_setup) {
    if (worker.joinable()) return;
    device_ = std::move(device);
    ai_message_ = std::move(ai_message);
    capture_directory_ = std::move(capture_directory);
    thread_setup_ = std::move(thread_setup);
    device_open_ = false;
    open_rate_ = 0;
    next_block_ = 0;
    running.store(true);
    worker = std::thread([this] { audio_worker(); });
}

void Win32AudioBackend::shutdown() {
    {
        std::lock_guard lock{queue_mutex_};
        running.store(false);
    }
    event_.signal();
    if (worker.joinable()) worker.join();
}

void Win32AudioBackend::subtract_pending(std::uint64_t frames) { pending_frames.fetch_sub(frames); }

void Win32AudioBackend::retire_frames(std::uint64_t frames) {
    subtract_pending(frames);
    if (ai_message_) ai_message_();
}

// A block the device gave back after playing it.
void Win32AudioBackend::retire_block(std::size_t index) {
    Block& block = (*blocks_)[index];
    block.with_device = false;
    in_flight.fetch_sub(1);
    blocks_completed.fetch_add(1);
    if (block.frames != 0) {
        retire_frames(block.frames);
        block.frames = 0;
    }
}

void Win32AudioBackend::retire_finished() {
    if (!device_open_) return;
    const std::uint64_t before = in_flight.load();
    for (std::size_t i = 0; i < audio_block_count; i++) {
        if ((*blocks_)[i].with_device && device_->reclaim(i)) retire_block(i);
    }
    if (before != 0 && in_flight.load() == 0) empty_transitions.fetch_add(1);
}

// Stops the device and takes every block back, each counted as played, then
// closes it. A block is never left with a closed device.
void Win32AudioBackend::release_all_blocks() {
    if (!device_open_) return;
    device_->reset();
    for (std::size_t i = 0; i < audio_block_count; i++) {
        Block& block = (*blocks_)[i];
        if (!block.with_device) continue;
        for (int attempt = 0; !device_->reclaim(i); attempt++) {
            if (attempt == reclaim_attempts) {
                std::cerr << "[Audio] The output device did not release a block after a reset.\n";
                break;
            }
            event_.wait(10);
            device_->reset();
        }
        block.with_device = false;
        if (block.frames != 0) {
            retire_frames(block.frames);
            block.frames = 0;
        }
    }
    device_->close();
    device_open_ = false;
    in_flight.store(0);
}

void Win32AudioBackend::reopen_device(std::uint32_t new_rate) {
    release_all_blocks();
    open_rate_ = new_rate;
    if (device_ && device_->open(new_rate, event_)) {
        device_open_ = true;
        std::cout << "[Audio Device] Successfully opened " << audio_device_name() << " at " << new_rate << " Hz.\n";
    }
}

void Win32AudioBackend::audio_worker() {
    if (thread_setup_) thread_setup_();
    std::unique_ptr<WavCapture> capture;
    if (!capture_directory_.empty()) capture = std::make_unique<WavCapture>(capture_directory_);
    std::array<std::int16_t, audio_block_samples> taken{};

    for (;;) {
        retire_finished();
        const std::uint32_t wanted = rate.load();
        if (wanted != open_rate_) reopen_device(wanted);

        {
            std::unique_lock lock{queue_mutex_};
            if (!running.load()) break;
            if (queue_.size() < audio_block_samples) {
                lock.unlock();
                event_.wait(20);
                continue;
            }
            std::copy_n(queue_.begin(), audio_block_samples, taken.begin());
            queue_.erase(queue_.begin(), queue_.begin() + audio_block_samples);
        }

        if (!device_open_) {
            retire_frames(audio_block_frames);
            continue;
        }

        const std::size_t index = next_block_;
        next_block_ = (index + 1) % audio_block_count;
        Block& block = (*blocks_)[index];
        bool abandoned = false;
        while (block.with_device) {
            if (device_->reclaim(index)) {
                retire_block(index);
            } else if (!running.load()) {
                abandoned = true;
                break;
            } else {
                event_.wait(10);
            }
        }
        if (abandoned) {
            // Shutting down while the device still holds this block: it is
            // not touched again; the taken samples count as played and the
            // end steps below take every block back.
            retire_frames(audio_block_frames);
            break;
        }

        block.samples = taken;
        block.non_silent = any_non_zero(taken.data(), taken.size());
        block.frames = audio_block_frames;
        if (!device_->submit(index, block.samples.data(), audio_block_frames)) {
            retire_frames(block.frames);
            block.frames = 0;
            continue;
        }
        block.with_device = true;
        in_flight.fetch_add(1);
        blocks_submitted.fetch_add(1);
        if (block.non_silent) non_silent_submissions.fetch_add(1);
        if (capture) capture->add_block(block.samples.data(), audio_block_frames, open_rate_);
    }

    release_all_blocks();
    if (capture) capture->finish();
}
