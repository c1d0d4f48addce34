// A bounded, ordered pipeline over a fixed set of slots: one producer fills
// slots in order, worker threads process them in any order, one consumer
// takes them back in the producer's order and releases them. Memory stays
// bounded by the slots; nothing is allocated per item.
//
// A worker's failure cuts the pipeline after the failed item: the producer
// is refused further slots, later items are skipped unprocessed, and the
// consumer still receives every item up to and including the failed one, so
// it reports the failure a serial run would have met first. stop() ends
// every wait at once (a failure of the consumer, or teardown).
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

  OrderedPipeline(size_t slots, uint32_t workers, Work work) : work_(std::move(work)) {
    state_.assign(slots, State::free);
    seq_.assign(slots, 0);
    for (size_t i = 0; i < slots; ++i) free_.push_back(i);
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
    const size_t slot = free_.front();
    free_.pop_front();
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
  enum class State : uint8_t { free, filling, queued, working, done, consumed };

  bool cut() const { return limit_ != std::numeric_limits<uint64_t>::max(); }

  void run_worker() {
    std::unique_lock lock(m_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stopped_ || closed_ || !queue_.empty(); });
      if (stopped_ || queue_.empty()) return;  // closed and drained
      const size_t slot = queue_.front();
      queue_.pop_front();
      bool ok = true;
      if (seq_[slot] <= limit_) {
        state_[slot] = State::working;
        lock.unlock();
        try {
          ok = work_(slot);
        } catch (...) {
          ok = false;
        }
        lock.lock();
      }
      if (!ok && seq_[slot] < limit_) limit_ = seq_[slot];
      state_[slot] = State::done;
      done_cv_.notify_all();
      if (!ok) free_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable free_cv_;  // producer
  std::condition_variable work_cv_;  // workers
  std::condition_variable done_cv_;  // consumer
  std::vector<State> state_;
  std::vector<uint64_t> seq_;
  std::deque<size_t> free_;
  std::deque<size_t> queue_;  // submitted, not yet taken by a worker
  std::deque<size_t> order_;  // submitted, not yet consumed
  uint64_t next_seq_ = 0;
  uint64_t limit_ = std::numeric_limits<uint64_t>::max();  // the failed item's number
  bool closed_ = false;
  bool stopped_ = false;
  Work work_;
  std::vector<std::thread> threads_;
};

}  // namespace qep
