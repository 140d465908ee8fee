// Sends to many sockets in one system call (io_uring), so the readers woken by the first sends cannot take the
// CPU from the sender before the last went out. Without io_uring (an old kernel, a sandbox) `ok()` is false.
#pragma once
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace halvane {

// Sends through one io_uring instance. The constructor maps the submission ring, the completion
// ring and the entry array. `send` fills entries in batches of at most `entries_`, submits them,
// and reaps completions until every op of the batch is answered before it starts the next batch.
// After a failure, `release()` sets fd_ to -1, so `ok()` reads false from then on.
class SendRing {
 public:
  // `data` must stay valid until `send` returns, because the kernel reads it while the call waits
  // for completions.
  struct Op {
    int fd;
    const char* data;
    size_t size;
    long result = 0;  // bytes sent or -errno
    bool answered = false;
  };
  SendRing() {
    io_uring_params p{};
    // IORING_SETUP_SUBMIT_ALL makes the kernel go on submitting the rest of a batch when one entry
    // fails at submission.
    p.flags = IORING_SETUP_SUBMIT_ALL;
    int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd < 0) return;
    fd_ = fd;
    // The region sizes come from the offsets the kernel reports for these rings.
    sq_size_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_size_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    single_ = p.features & IORING_FEAT_SINGLE_MMAP;
    // With a single mapping both rings share one region, so that region must be large enough for
    // the bigger of the two.
    if (single_) sq_size_ = cq_size_ = std::max(sq_size_, cq_size_);
    sq_ = ::mmap(nullptr, sq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    cq_ = single_ ? sq_ : ::mmap(nullptr, cq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    // `release()` checks sq_ and cq_ against MAP_FAILED itself. It only learns of the entry array
    // once sqes_ is set, so the array is unmapped here.
    if (sq_ == MAP_FAILED || cq_ == MAP_FAILED || sqes == MAP_FAILED) {
      if (sqes != MAP_FAILED) ::munmap(sqes, sqes_size_);
      sqes_ = nullptr;
      release();
      return;
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    auto at = [](void* base, unsigned off) { return reinterpret_cast<unsigned*>(static_cast<char*>(base) + off); };
    sq_tail_ = at(sq_, p.sq_off.tail);
    sq_mask_ = *at(sq_, p.sq_off.ring_mask);
    sq_array_ = at(sq_, p.sq_off.array);
    cq_head_ = at(cq_, p.cq_off.head);
    cq_tail_ = at(cq_, p.cq_off.tail);
    cq_mask_ = *at(cq_, p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(static_cast<char*>(cq_) + p.cq_off.cqes);
    // `entries_` bounds each batch, so a batch never needs more submission slots than the ring
    // has.
    entries_ = p.sq_entries;
  }
  ~SendRing() { release(); }
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Non-blocking sends (MSG_DONTWAIT: a full socket answers -EAGAIN at once). When the ring fails it returns
  // false: ops it never submitted read -EAGAIN (nothing sent), ops submitted without an answer -EIO.
  bool send(std::vector<Op>& ops) {
    for (auto& op : ops) {
      op.result = -EAGAIN;
      op.answered = false;
    }
    // Example: 600 ops with 256 entries run as batches of 256, 256 and 88. Each batch is fully
    // answered before the next one reuses the slots.
    for (size_t start = 0; start < ops.size(); start += entries_) {
      unsigned n = static_cast<unsigned>(std::min<size_t>(entries_, ops.size() - start));
      unsigned tail = *sq_tail_;
      for (unsigned i = 0; i < n; ++i) {
        const Op& op = ops[start + i];
        // The mask wraps the ever-growing tail onto a slot index inside the ring.
        unsigned idx = (tail + i) & sq_mask_;
        io_uring_sqe& sqe = sqes_[idx];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_SEND;
        sqe.fd = op.fd;
        sqe.addr = reinterpret_cast<unsigned long long>(op.data);
        sqe.len = static_cast<unsigned>(op.size);
        sqe.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        // Completions can arrive in any order; the op's index in `ops` lets each result find its
        // op.
        sqe.user_data = start + i;
        sq_array_[idx] = idx;
      }
      // The release store publishes the filled entries before the kernel can see the new tail.
      __atomic_store_n(sq_tail_, tail + n, __ATOMIC_RELEASE);
      unsigned done = 0;
      unsigned to_submit = n;
      while (done < n) {
        // Submits what is still unsubmitted and waits until the completions still missing have
        // arrived.
        int r = static_cast<int>(::syscall(__NR_io_uring_enter, fd_, to_submit, n - done, IORING_ENTER_GETEVENTS, nullptr, 0));
        if (r < 0 && errno != EINTR) {
          // The first n - to_submit ops of the batch were handed to the kernel. Those without an
          // answer become -EIO, and the rest keep -EAGAIN. Example: with n = 10 and to_submit = 4,
          // ops start to start+5 are checked.
          for (size_t i = start; i < start + n - to_submit; ++i)
            if (!ops[i].answered) ops[i].result = -EIO;
          release();  // what it still holds must never be submitted
          return false;
        }
        // The subtraction is capped so the unsigned count cannot wrap below zero.
        if (r > 0) to_submit -= std::min<unsigned>(to_submit, static_cast<unsigned>(r));
        unsigned head = *cq_head_;
        // The acquire load makes the completion entries written by the kernel visible before they
        // are read.
        unsigned ctail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
        for (; head != ctail; ++head) {
          const io_uring_cqe& cqe = cqes_[head & cq_mask_];
          ops[cqe.user_data].result = cqe.res;
          ops[cqe.user_data].answered = true;
          ++done;
        }
        // Storing the head gives the consumed completion slots back to the kernel.
        __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
      }
    }
    return true;
  }

 private:
  static constexpr unsigned kEntries = 256;
  // Nulls the pointers and resets fd_, so a second call, as from the destructor after a failed
  // send, does nothing.
  void release() {
    if (sqes_) ::munmap(sqes_, sqes_size_);
    // With a single mapping cq_ aliases sq_, so that region is unmapped only once, through sq_.
    if (cq_ && cq_ != MAP_FAILED && !single_) ::munmap(cq_, cq_size_);
    if (sq_ && sq_ != MAP_FAILED) ::munmap(sq_, sq_size_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sqes_ = nullptr;
    sq_ = cq_ = nullptr;
  }
  int fd_ = -1;
  bool single_ = false;
  void *sq_ = nullptr, *cq_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  size_t sq_size_ = 0, cq_size_ = 0, sqes_size_ = 0;
  unsigned *sq_tail_ = nullptr, *sq_array_ = nullptr, *cq_head_ = nullptr, *cq_tail_ = nullptr;
  unsigned sq_mask_ = 0, cq_mask_ = 0, entries_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace halvane
