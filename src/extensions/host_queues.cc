// host_msg_queue: the bounded queues of messages that the host drains with its poll exports, and
// the poll convention they share.
#include <cstdlib>
#include <cstring>

#include "extensions/extensions_internal.h"

// Keeps a ring of malloc'd, NUL-terminated message copies for the host. head_ is the oldest slot,
// count_ the live items and bytes_ the sum of their lengths. Each push first asks admit_locked,
// which may evict the oldest message, then writes at (head_ + count_) % capacity_. poll hands out
// and frees the oldest. The _locked methods expect the caller to hold mutex; push, poll and clear
// take it themselves, and a failed calloc leaves capacity 0, so every push is refused.
host_msg_queue::host_msg_queue(size_t capacity, size_t byte_cap, size_t byte_extra,
                               bool drop_oldest)
    : ring_(static_cast<item *>(calloc(capacity, sizeof(item)))), capacity_(ring_ ? capacity : 0),
      byte_cap_(byte_cap), byte_extra_(byte_extra), drop_oldest_(drop_oldest) {}

// The queues live for the process: a host thread may still poll while the process ends, so
// nothing is freed here.
host_msg_queue::~host_msg_queue() = default;

// Whether a message of length bytes may join; with drop_oldest a full queue first loses its
// oldest message.
bool host_msg_queue::admit_locked(size_t length) {
    if (capacity_ == 0)
        return false;
    if (count_ >= capacity_) {
        if (!drop_oldest_)
            return false;
        item &old = ring_[head_];
        bytes_ -= old.length;
        free(old.text);
        old.text = nullptr;
        head_ = (head_ + 1) % capacity_;
        --count_;
    }
    // A byte_cap_ of 0 means no byte cap. For example, with a cap of 100, an extra of 10 and 60
    // bytes queued, a 30-byte message fits (exactly 100) and a 31-byte one does not.
    if (byte_cap_ != 0 && (length > byte_cap_ || bytes_ + length + byte_extra_ > byte_cap_))
        return false;
    return true;
}

bool host_msg_queue::push2_locked(uint8_t lead, const void *data, size_t length) {
    // The stored length counts the lead byte, so the cap sees length + 1.
    const size_t total = length + 1;
    if (!admit_locked(total))
        return false;
    // One byte more than total for the NUL terminator.
    char *text = static_cast<char *>(malloc(total + 1));
    if (text == nullptr)
        return false;
    text[0] = char(lead);
    if (length != 0)
        memcpy(text + 1, data, length);
    text[total] = '\0';
    ring_[(head_ + count_) % capacity_] = {text, total};
    ++count_;
    bytes_ += total;
    return true;
}

bool host_msg_queue::push_locked(const void *data, size_t length) {
    if (!admit_locked(length))
        return false;
    char *text = static_cast<char *>(malloc(length + 1));
    if (text == nullptr)
        return false;
    if (length != 0)
        memcpy(text, data, length);
    text[length] = '\0';
    ring_[(head_ + count_) % capacity_] = {text, length};
    ++count_;
    bytes_ += length;
    return true;
}

bool host_msg_queue::push(const void *data, size_t length) {
    std::lock_guard<std::mutex> guard(mutex);
    return push_locked(data, length);
}

bool host_msg_queue::newest_is_locked(const char *text, size_t length) const {
    if (count_ == 0)
        return false;
    // The newest item sits count_ - 1 slots past head_, wrapping around the ring.
    const item &newest = ring_[(head_ + count_ - 1) % capacity_];
    return newest.length == length && memcmp(newest.text, text, length) == 0;
}

int host_msg_queue::poll(void *dst, int size) {
    std::lock_guard<std::mutex> guard(mutex);
    if (count_ == 0)
        return 0;
    item &oldest = ring_[head_];
    // The NUL must fit as well, so a 10-byte message needs a size of at least 11. A short buffer
    // returns -1 and leaves the message queued for a retry.
    if (dst == nullptr || size <= 0 || oldest.length >= size_t(size))
        return -1;
    memcpy(dst, oldest.text, oldest.length + 1);
    const int n = int(oldest.length);
    bytes_ -= oldest.length;
    free(oldest.text);
    oldest.text = nullptr;
    head_ = (head_ + 1) % capacity_;
    --count_;
    return n;
}

void host_msg_queue::clear_locked() {
    for (size_t i = 0; i < count_; ++i) {
        item &it = ring_[(head_ + i) % capacity_];
        free(it.text);
        it.text = nullptr;
    }
    // Every freed slot has already been set to null, so the ring can restart at slot 0.
    head_ = count_ = bytes_ = 0;
}

void host_msg_queue::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    clear_locked();
}
