// A bounded, ordered pipeline over a fixed set of slots: one producer fills
// slots in order, worker threads process them in any order, one consumer
// takes them back in the producer's order and releases them. Memory stays
// bounded by the slots; nothing is allocated per item.
//
// Optionally the work has three stages: `work` (any order), then `serial`,
// which meets the items one at a time in the producer's order, then `finish`
// (any order again). The serial stage runs on whichever worker completes the
// item it waits for, so no thread sits idle holding its turn.
//
// A failure in any stage cuts the pipeline after the failed item: the
// producer is refused further slots, later items are skipped unprocessed,
// and the consumer still receives every item up to and including the failed
// one, so it reports the failure a serial run would have met first. stop()
// ends every wait at once (a failure of the consumer, or teardown).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qep {

class OrderedPipeline {
 public:
  // `work` runs on a worker thread; false marks the item failed. An
  // exception counts as a failure too.
  using Work = std::function<bool(size_t slot)>;

  OrderedPipeline(size_t slots, uint32_t workers, Work work, Work serial = {}, Work finish = {})
      : work_(std::move(work)), serial_(std::move(serial)), finish_(std::move(finish)) {
    state_.assign(slots, State::free);
    seq_.assign(slots, 0);
    for (size_t i = slots; i-- > 0;) free_.push_back(i);
    threads_.reserve(workers);
    for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(); });
  }
  // Stops and joins the workers: no thread outlives the pipeline.
  ~OrderedPipeline() {
    stop();
    for (std::thread& t : threads_) t.join();
  }
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Producer: a free slot, waiting for one; none once cut or stopped.
  std::optional<size_t> acquire() {
    std::unique_lock lock(m_);
    free_cv_.wait(lock, [&] { return stopped_ || cut() || !free_.empty(); });
    if (stopped_ || cut()) return std::nullopt;
    // The slot freed last: its memory is the one most likely still in the
    // caches, and slots never needed at once are never touched at all, so
    // their pages are never faulted in and cleared.
    const size_t slot = free_.back();
    free_.pop_back();
    state_[slot] = State::filling;
    return slot;
  }
  // Producer: hands a filled slot to the workers, after every earlier one.
  void submit(size_t slot) {
    {
      std::lock_guard lock(m_);
      state_[slot] = State::queued;
      seq_[slot] = next_seq_++;
      queue_.push_back(slot);
      order_.push_back(slot);
      if (serial_) serial_order_.push_back(slot);
      ++in_flight_;
    }
    work_cv_.notify_one();
  }
  // Producer: gives a slot back unused.
  void discard(size_t slot) { release(slot); }
  // Producer: nothing more will be submitted.
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
  }

  // Consumer: the oldest submitted slot once processed, waiting for it;
  // none after the last one (closed, or cut after the failed item) or once
  // stopped.
  std::optional<size_t> next() {
    std::unique_lock lock(m_);
    done_cv_.wait(lock, [&] {
      if (stopped_) return true;
      if (order_.empty()) return closed_ || cut();
      return seq_[order_.front()] > limit_ || state_[order_.front()] == State::done;
    });
    if (stopped_ || order_.empty() || seq_[order_.front()] > limit_) return std::nullopt;
    const size_t slot = order_.front();
    order_.pop_front();
    state_[slot] = State::consumed;
    return slot;
  }
  // Consumer: the slot may be filled again.
  void release(size_t slot) {
    {
      std::lock_guard lock(m_);
      state_[slot] = State::free;
      free_.push_back(slot);
    }
    free_cv_.notify_one();
  }

  // Whether a worker's failure cut the pipeline.
  bool was_cut() {
    std::lock_guard lock(m_);
    return cut();
  }

  // Ends every wait; workers finish the item in hand and exit.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    free_cv_.notify_all();
    work_cv_.notify_all();
    done_cv_.notify_all();
  }

 private:
  enum class State : uint8_t {
    free, filling, queued, working, prepared, serial, finishing, done, consumed
  };

  bool cut() const { return limit_ != std::numeric_limits<uint64_t>::max(); }

  // Runs a stage without the lock; an exception counts as a failure.
  bool run(const Work& stage, size_t slot, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    bool ok = true;
    try {
      ok = stage(slot);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    return ok;
  }

  // The item is through (or out of) the stages: the consumer may take it.
  void complete(size_t slot, bool ok) {
    if (!ok && seq_[slot] < limit_) limit_ = seq_[slot];
    state_[slot] = State::done;
    --in_flight_;
    done_cv_.notify_all();
    if (!ok) free_cv_.notify_all();
    // The last item done lets idle workers see the end.
    if (in_flight_ == 0) work_cv_.notify_all();
  }

  // After the first stage or the serial one: on to the next stage, if any.
  void advance(size_t slot) {
    if (finish_) {
      state_[slot] = State::finishing;
      finish_queue_.push_back(slot);
      work_cv_.notify_one();
    } else {
      complete(slot, true);
    }
  }

  // Passes every item that is next in order and ready through the serial
  // stage; one thread at a time does so, the others leave it to that one.
  void drive_serial(std::unique_lock<std::mutex>& lock) {
    if (serial_busy_) return;
    serial_busy_ = true;
    while (!stopped_ && !serial_order_.empty()) {
      const size_t slot = serial_order_.front();
      if (state_[slot] == State::done) {  // failed or skipped in the first stage
        serial_order_.pop_front();
        continue;
      }
      if (state_[slot] != State::prepared) break;
      serial_order_.pop_front();
      if (seq_[slot] > limit_) {
        complete(slot, true);
        continue;
      }
      state_[slot] = State::serial;
      if (!run(serial_, slot, lock)) {
        complete(slot, false);
        continue;
      }
      advance(slot);
    }
    serial_busy_ = false;
  }

  void run_worker() {
    std::unique_lock lock(m_);
    for (;;) {
      work_cv_.wait(lock, [&] {
        return stopped_ || !queue_.empty() || !finish_queue_.empty() ||
               (closed_ && in_flight_ == 0);
      });
      if (stopped_ || (queue_.empty() && finish_queue_.empty())) return;  // closed and drained
      // The last stage first: it brings items to the consumer and frees slots.
      if (!finish_queue_.empty()) {
        const size_t slot = finish_queue_.front();
        finish_queue_.pop_front();
        complete(slot, seq_[slot] > limit_ || run(finish_, slot, lock));
        continue;
      }
      const size_t slot = queue_.front();
      queue_.pop_front();
      if (seq_[slot] > limit_) {
        complete(slot, true);
      } else {
        state_[slot] = State::working;
        if (!run(work_, slot, lock)) {
          complete(slot, false);
        } else if (serial_) {
          state_[slot] = State::prepared;
        } else {
          advance(slot);
        }
      }
      if (serial_) drive_serial(lock);
    }
  }

  std::mutex m_;
  std::condition_variable free_cv_;  // producer
  std::condition_variable work_cv_;  // workers
  std::condition_variable done_cv_;  // consumer
  std::vector<State> state_;
  std::vector<uint64_t> seq_;
  std::vector<size_t> free_;  // a stack: the slot freed last on top
  std::deque<size_t> queue_;  // submitted, not yet taken by a worker
  std::deque<size_t> order_;  // submitted, not yet consumed
  std::deque<size_t> serial_order_;  // submitted, not yet through the serial stage
  std::deque<size_t> finish_queue_;  // through the serial stage, waiting for `finish`
  size_t in_flight_ = 0;             // submitted, not yet done
  bool serial_busy_ = false;
  uint64_t next_seq_ = 0;
  uint64_t limit_ = std::numeric_limits<uint64_t>::max();  // the failed item's number
  bool closed_ = false;
  bool stopped_ = false;
  Work work_;
  Work serial_;
  Work finish_;
  std::vector<std::thread> threads_;
};

}  // namespace qep
