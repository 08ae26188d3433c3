/*
 * Parses LF-ended record lines into index entries, either inline or on worker threads. Push
 * numbers each submitted chunk, and workers parse chunks into batches in any order. AppendParsed
 * then takes the batches back through TakeNext by number, so the index gets its entries in file
 * order. Job strings and batches are recycled under the pool's one mutex, and the first worker
 * exception is rethrown on the submitting thread.
 */
#include "mwdb/record_parser.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mwdb/record_line.h"

// Numeric fields that do not parse become 0, and Prefix keeps only its low 32 bits.
void AddRecord(std::string_view line, EntryBatch& batch) {
  const RecordLine record(line);
  if (!record.Complete()) return;
  batch.Add(record.Name(), record.Size().value_or(0),
            static_cast<uint32_t>(record.Prefix().value_or(0)), record.HeadHash().value_or(0),
            record.TailHash().value_or(0), record.Sha1(), record.Extra());
}

void ParseRecords(std::string_view lines, EntryBatch& batch) {
  while (!lines.empty()) {
    // A last line without LF still counts: for "a\nb" end is 1, then 1 again on "b", where min
    // stops remove_prefix at the end.
    const size_t end = std::min(lines.find('\n'), lines.size());
    AddRecord(lines.substr(0, end), batch);
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
}

// Jobs numbered in submission order go to the threads; their batches come back in any order and
// are appended in number order by the submitting thread.
struct RecordParser::Pool {
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Run(); });
  }
  ~Pool() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  void Run() {
    for (;;) {
      std::pair<uint64_t, std::string> job;
      EntryBatch batch;
      {
        std::unique_lock guard(lock);
        // Workers leave only when stopping is set and the queue is empty, so the destructor lets
        // queued jobs finish.
        changed.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        batch = TakeFree(free_batches);
      }
      std::exception_ptr failure;
      try {
        // A throw is caught so the worker keeps running and its batch still lands in done, which
        // unblocks TakeNext.
        ParseRecords(job.second, batch);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard guard(lock);
        if (failure && !error) error = failure;
        done.emplace(job.first, std::move(batch));
        job.second.clear();
        free_jobs.push_back(std::move(job.second));
      }
      changed.notify_all();
    }
  }

  // The next batch in order once it is parsed; none when in_flight allows more jobs.
  std::optional<EntryBatch> TakeNext(size_t in_flight) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] {
      // With 4 workers Submit passes 8, so once 8 jobs are unfinished it waits for job next_done.
      // Finish passes 1, so it returns only when every submitted job has been appended.
      return done.contains(next_done) || submitted - next_done < in_flight || error;
    });
    // error is never cleared, so each later TakeNext throws too.
    if (error) std::rethrow_exception(error);
    const auto found = done.find(next_done);
    if (found == done.end()) return std::nullopt;
    EntryBatch batch = std::move(found->second);
    done.erase(found);
    ++next_done;
    return batch;
  }

  // Buffers are reused: fresh ones would be faulted in page by page, job after job. Called
  // with the lock held.
  template <class T>
  T TakeFree(std::vector<T>& free) {
    if (free.empty()) return T();
    T taken = std::move(free.back());
    free.pop_back();
    return taken;
  }

  void Push(std::string lines) {
    {
      std::lock_guard guard(lock);
      jobs.emplace_back(submitted++, std::move(lines));
    }
    changed.notify_all();
  }

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<uint64_t, std::string>> jobs;
  std::map<uint64_t, EntryBatch> done;
  std::vector<std::string> free_jobs;
  std::vector<EntryBatch> free_batches;
  uint64_t submitted = 0;
  uint64_t next_done = 0;
  bool stopping = false;
  std::exception_ptr error;
  std::vector<std::thread> workers;
};

RecordParser::RecordParser(TMwdbIndex& index, unsigned threads)
    : index_(index), pool_(threads > 0 ? std::make_unique<Pool>(threads) : nullptr) {}

RecordParser::~RecordParser() = default;

void RecordParser::Submit(std::string lines) {
  if (!pool_) {
    ParseRecords(lines, inline_batch_);
    index_.Append(inline_batch_);
    lines.clear();
    // The emptied string keeps its room for TakeBuffer.
    inline_job_ = std::move(lines);
    return;
  }
  pool_->Push(std::move(lines));
  // Two jobs a thread keep every thread busy while the batches wait to be appended.
  AppendParsed(2 * pool_->workers.size());
}

std::string RecordParser::TakeBuffer() {
  if (!pool_) return std::move(inline_job_);
  std::lock_guard guard(pool_->lock);
  return pool_->TakeFree(pool_->free_jobs);
}

void RecordParser::Finish() {
  if (pool_) AppendParsed(1);
}

void RecordParser::AppendParsed(size_t in_flight) {
  while (std::optional<EntryBatch> batch = pool_->TakeNext(in_flight)) {
    index_.Append(*batch);
    // The index is appended without the lock, which is taken again only to recycle the batch.
    std::lock_guard guard(pool_->lock);
    pool_->free_batches.push_back(std::move(*batch));
  }
}
