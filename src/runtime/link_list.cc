// link_list (optionally locked and counted by a semaphore), sem_trywait_block and xp_event.
#include "quillexcore/link_list.h"
#include "runtime/runtime_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_THREAD__)
// QX_TSAN is defined when the compiler reports ThreadSanitizer, either through the GCC macro or
// Clang's __has_feature. It only gates the sanitizer header and the __tsan_acquire annotation in
// sem_trywait_block.
#define QX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TSAN 1
#endif
#endif
#ifdef QX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

using qx_runtime::monotonic_deadline;

// Holds the list's own mutex (when it has one) for the scope.
class list_guard {
  public:
    // The mutex is taken only when the list is non-null and has list_flag_mutex. Otherwise list_
    // stays null and both constructor and destructor do nothing, so callers may pass node->list
    // even when it is null.
    explicit list_guard(link_list *list)
        : list_(list && (list->flags & list_flag_mutex) ? list : nullptr) {
        if (list_)
            pthread_mutex_lock(&list_->mutex);
    }
    ~list_guard() {
        if (list_)
            pthread_mutex_unlock(&list_->mutex);
    }
    // Copying is deleted so the mutex is unlocked exactly once, by the guard that locked it.
    list_guard(const list_guard &) = delete;
    list_guard &operator=(const list_guard &) = delete;

  private:
    link_list *list_;
};

// Posts the semaphore once per added node, so a consumer in listSemWait takes one count per node.
// For example, listMerge moving 3 nodes posts 3 times. Lists without list_flag_semaphore are
// skipped.
void post_added(link_list *list, long n) {
    if (list->flags & list_flag_semaphore)
        for (long i = 0; i < n; ++i)
            sem_post(&list->sem);
}

// list_flag_free_none overrides everything; otherwise either list_flag_free_all or the node's own
// node_flag_free_data makes the data freeable. A node from listAddNodeString is freed unless the
// list has list_flag_free_none.
bool data_freeable(const link_list *list, const list_node *node) {
    if (list->flags & list_flag_free_none)
        return false;
    return (list->flags & list_flag_free_all) || (node->flags & node_flag_free_data);
}

bool is_tail(const list_node *position) { return position == list_last_node; }

// Links node in after position (list lock held).
void link_after(link_list *list, list_node *node, list_node *position) {
    // Inserting after the tail marker means after list->last. A null prev, from a null position or
    // the tail of an empty list, inserts at the head.
    list_node *prev = is_tail(position) ? list->last : position;
    node->list = list;
    node->prev = prev;
    // Head insertion: the node becomes first and, in an empty list, also last.
    if (!prev) {
        node->next = list->first;
        if (list->first)
            list->first->prev = node;
        list->first = node;
        if (!list->last)
            list->last = node;
    } else {
        // If prev had no successor, the new node becomes the tail.
        node->next = prev->next;
        if (prev->next)
            prev->next->prev = node;
        else
            list->last = node;
        prev->next = node;
    }
    // count mirrors link_after and unlink_node calls, and listVerify checks it against a walk.
    ++list->count;
}

// Only the neighbours and first/last are updated; the node's own prev, next and list are left as
// they were, so the caller either deletes it (remove_locked) or relinks it (listMerge).
void unlink_node(link_list *list, list_node *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    // count is never decremented below zero.
    if (list->count > 0)
        --list->count;
}

// Resolves a position argument to a node of the list (lock held).
list_node *resolve(link_list *list, list_node *node) {
    // The list_first_node and list_last_node markers map to the current head and tail; any other
    // value, including null, is returned unchanged.
    if (node == list_first_node)
        return list->first;
    if (is_tail(node))
        return list->last;
    return node;
}

// Removes one node (lock held); NULL when it is locked, or its freed data.
void *remove_locked(link_list *list, list_node *node, bool free_data) {
    // A locked node stays linked and null is returned, the same result as a null node or freed
    // data.
    if (!node || (node->flags & node_flag_locked))
        return nullptr;
    unlink_node(list, node);
    void *data = node->data;
    // When the data is freed the caller gets null; otherwise the caller receives the data pointer,
    // and the list no longer frees it.
    if (free_data && data_freeable(list, node)) {
        free(data);
        data = nullptr;
    }
    delete node;
    return data;
}

// The mode depends on the arguments. Length 0 compares pointers; non-null data compares the first
// length bytes; null data with a nonzero length compares the tag to length, so (nullptr, 7) finds
// the node tagged 7.
bool node_matches(const list_node *node, const void *data, size_t length) {
    if (length == 0)
        return node->data == data;
    if (data)
        return node->data && memcmp(node->data, data, length) == 0;
    return node->tag == static_cast<long>(length);
}

// Locks two lists in address order, so that two threads working on the same pair in opposite
// directions cannot deadlock.
void lock_pair(link_list *a, link_list *b) {
    if (a > b)
        std::swap(a, b);
    if (a->flags & list_flag_mutex)
        pthread_mutex_lock(&a->mutex);
    // When both arguments are the same list, its mutex is taken only once.
    if (b != a && (b->flags & list_flag_mutex))
        pthread_mutex_lock(&b->mutex);
}

// The same-list check keeps this to a single unlock, matching lock_pair.
void unlock_pair(link_list *a, link_list *b) {
    if (a->flags & list_flag_mutex)
        pthread_mutex_unlock(&a->mutex);
    if (b != a && (b->flags & list_flag_mutex))
        pthread_mutex_unlock(&b->mutex);
}

} // namespace

namespace {

// Only records carrying this value pass event_ok; CloseEvent clears it before freeing.
constexpr uint32_t event_magic = 0x09FA4014;
// CreateEvent allocates this fixed size rather than sizeof(xp_event); the static_assert keeps the
// struct within it.
constexpr size_t event_size = 128;
static_assert(sizeof(xp_event) <= event_size, "the event record is allocated as 128 bytes");

bool event_ok(const xp_event *event) { return event && event->magic == event_magic; }

} // namespace

extern "C" {

QX_EXPORT link_list *listInit(link_list *list, int32_t flags) noexcept {
    if (!list)
        return nullptr;
    // Zeroing first starts count, refs, locks, first, last and private_data at zero.
    memset(static_cast<void *>(list), 0, sizeof *list);
    list->flags = flags;
    if (flags & list_flag_mutex)
        list->mutex = pthread_mutex_initializer_np(true);
    // If sem_init fails, the semaphore flag is dropped instead of failing init, so the listSem*
    // calls later return false.
    if ((flags & list_flag_semaphore) && sem_init(&list->sem, 0, 0) != 0)
        list->flags &= ~list_flag_semaphore;
    // With list_flag_attach the list starts with one reference, so one listDettach frees it.
    if (flags & list_flag_attach)
        listAttach(list);
    return list;
}

QX_EXPORT bool listFree(link_list *list) noexcept {
    if (!list)
        return false;
    // A remaining locked node leaves listFreeNodes nonzero; the mutex and semaphore are then left
    // intact.
    if (listFreeNodes(list) != 0)
        return false;
    bool ok = true;
    // Each flag is cleared only after its destroy succeeds, so a repeated listFree does not
    // destroy the same object twice.
    if (list->flags & list_flag_mutex) {
        if (pthread_mutex_destroy(&list->mutex) != 0)
            ok = false;
        else
            list->flags &= ~list_flag_mutex;
    }
    if (list->flags & list_flag_semaphore) {
        if (sem_destroy(&list->sem) != 0)
            ok = false;
        else
            list->flags &= ~list_flag_semaphore;
    }
    return ok;
}

QX_EXPORT int32_t listFreeNodes(link_list *list) noexcept {
    if (!list)
        return -1;
    list_guard g(list);
    // Removal stops at the first locked head. Given A, locked B, C, only A is removed and 2 is
    // returned; 0 means the list is empty.
    while (list->first && !(list->first->flags & node_flag_locked))
        remove_locked(list, list->first, true);
    return list->count;
}

QX_EXPORT int32_t listAttach(link_list *list) noexcept {
    if (!list)
        return -1;
    // refs counts attachments; listDettach frees the list when it reaches zero.
    list_guard g(list);
    return ++list->refs;
}

QX_EXPORT int32_t listDettach(link_list *list) noexcept {
    if (!list)
        return -1;
    int32_t refs;
    {
        list_guard g(list);
        // Detaching an unattached list returns -1 and leaves refs unchanged.
        if (list->refs <= 0)
            return -1;
        refs = --list->refs;
    }
    // The guard has already been released, because listFree takes the mutex again through
    // listFreeNodes before destroying it.
    if (refs == 0)
        listFree(list);
    return refs;
}

// Unlike the per-call guard, this holds the mutex until listUnlock; locks counts holders for
// listIsLocked. Without list_flag_mutex only the counter changes.
QX_EXPORT bool listLock(link_list *list) noexcept {
    if (!list)
        return false;
    if ((list->flags & list_flag_mutex) && pthread_mutex_lock(&list->mutex) != 0)
        return false;
    __atomic_add_fetch(&list->locks, 1, __ATOMIC_RELAXED);
    return true;
}

QX_EXPORT bool listUnlock(link_list *list) noexcept {
    if (!list)
        return false;
    if (list->flags & list_flag_mutex) {
        // The counter is lowered before unlocking, because another thread may lock as soon as the
        // mutex is released; it is restored if the unlock fails.
        __atomic_sub_fetch(&list->locks, 1, __ATOMIC_RELAXED);
        if (pthread_mutex_unlock(&list->mutex) != 0) {
            __atomic_add_fetch(&list->locks, 1, __ATOMIC_RELAXED);
            return false;
        }
        return true;
    }
    // Without a mutex the counter is only decremented while positive, so it never drops below
    // zero.
    if (__atomic_load_n(&list->locks, __ATOMIC_RELAXED) > 0)
        __atomic_sub_fetch(&list->locks, 1, __ATOMIC_RELAXED);
    return true;
}

QX_EXPORT bool listIsLocked(const link_list *list) noexcept {
    return list && __atomic_load_n(&list->locks, __ATOMIC_RELAXED) > 0;
}

QX_EXPORT bool listSemPost(link_list *list) noexcept {
    return list && (list->flags & list_flag_semaphore) && sem_post(&list->sem) == 0;
}

QX_EXPORT bool listSemWait(link_list *list) noexcept {
    if (!list || !(list->flags & list_flag_semaphore))
        return false;
    int rc;
    // A wait interrupted by a signal is retried; any other failure returns false.
    while ((rc = sem_wait(&list->sem)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

QX_EXPORT bool listSemTryWait(link_list *list) noexcept {
    return list && (list->flags & list_flag_semaphore) && sem_trywait(&list->sem) == 0;
}

QX_EXPORT bool listSemTryWaitBlock(link_list *list, unsigned long ms) noexcept {
    return list && (list->flags & list_flag_semaphore) && sem_trywait_block(&list->sem, ms) == 0;
}

QX_EXPORT list_node *listAddNodeWithFlags(link_list *list, void *data, long tag,
                                          uint32_t node_flags, list_node *position) noexcept {
    if (!list)
        return nullptr;
    // If allocation fails, null is returned and the list is untouched.
    auto *node = new (std::nothrow) list_node{data, nullptr, nullptr, nullptr, node_flags, tag};
    if (!node)
        return nullptr;
    {
        list_guard g(list);
        link_after(list, node, position);
    }
    // The post comes after the guard is released, so a woken consumer finds the node already
    // linked.
    post_added(list, 1);
    return node;
}

QX_EXPORT list_node *listAddNode(link_list *list, void *data, long tag,
                                 list_node *position) noexcept {
    return listAddNodeWithFlags(list, data, tag, 0, position);
}

QX_EXPORT list_node *listAddNodeData(link_list *list, const void *data, size_t size, long tag,
                                     list_node *position) noexcept {
    if (!list)
        return nullptr;
    // size 0 still allocates one byte, so the node's data is non-null. The copy is owned by the
    // node through node_flag_free_data.
    void *copy = malloc(size ? size : 1);
    if (!copy)
        return nullptr;
    if (size)
        memcpy(copy, data, size);
    list_node *node = listAddNodeWithFlags(list, copy, tag, node_flag_free_data, position);
    // The copy is freed here because no node took ownership of it.
    if (!node)
        free(copy);
    return node;
}

QX_EXPORT list_node *listAddNodeString(link_list *list, const char *text, long tag,
                                       list_node *position) noexcept {
    if (!list || !text)
        return nullptr;
    // The node owns the strdup copy, not the caller's text.
    char *copy = strdup(text);
    if (!copy)
        return nullptr;
    list_node *node = listAddNodeWithFlags(list, copy, tag, node_flag_free_data, position);
    if (!node)
        free(copy);
    return node;
}

QX_EXPORT long listAddNodes(link_list *list, void **data, const long *tags,
                            list_node *position) noexcept {
    if (!list || !data)
        return -1;
    long n = 0;
    // data is a null-terminated pointer array, and tags, when given, needs an entry for each
    // pointer. Each node goes after the previous one, so {p, q} after X gives X, p, q. The return
    // value counts nodes added before the first failure.
    for (; data[n]; ++n) {
        list_node *node = listAddNode(list, data[n], tags ? tags[n] : 0, position);
        if (!node)
            break;
        position = node;
    }
    return n;
}

QX_EXPORT long listAddStringList(link_list *list, const string_list strings, const long *tags,
                                 list_node *position) noexcept {
    if (!list || !strings)
        return -1;
    long n = 0;
    // Same ordering as listAddNodes, but each string is copied and owned by its node.
    for (; strings[n]; ++n) {
        list_node *node = listAddNodeString(list, strings[n], tags ? tags[n] : 0, position);
        if (!node)
            break;
        position = node;
    }
    return n;
}

// The new nodes share the chain's data, so they never own it.
QX_EXPORT long listAddNodeList(link_list *list, const list_node *chain,
                               list_node *position) noexcept {
    if (!list)
        return -1;
    long n = 0;
    // The chain is followed through next until null. Shared data is freed only if the list has
    // list_flag_free_all.
    for (; chain; chain = chain->next, ++n) {
        list_node *node = listAddNode(list, chain->data, chain->tag, position);
        if (!node)
            break;
        position = node;
    }
    return n;
}

QX_EXPORT void *listRemoveNode(link_list *list, list_node *node, bool free_data) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    // An empty list returns null before any position marker is resolved.
    if (!list->first)
        return nullptr;
    return remove_locked(list, resolve(list, node), free_data);
}

QX_EXPORT void *listRemoveTaggedNode(link_list *list, long tag, bool free_data) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    // Only the first node with the tag is tried; if it is locked, null is returned and the search
    // stops.
    for (list_node *n = list->first; n; n = n->next)
        if (n->tag == tag)
            return remove_locked(list, n, free_data);
    return nullptr;
}

QX_EXPORT long listRemoveNodes(link_list *list, list_node *node, long count,
                               bool free_data) noexcept {
    if (!list)
        return 0;
    list_guard g(list);
    list_node *n = resolve(list, node);
    long removed = 0;
    // Removes up to count consecutive nodes from the resolved start, stopping at the end or the
    // first locked node; a count of 0 or less removes nothing.
    while (n && removed < count && !(n->flags & node_flag_locked)) {
        list_node *next = n->next;
        remove_locked(list, n, free_data);
        ++removed;
        n = next;
    }
    return removed;
}

QX_EXPORT list_node *listFindNode(link_list *list, const void *data, size_t length) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    for (list_node *n = list->first; n; n = n->next)
        if (node_matches(n, data, length))
            return n;
    return nullptr;
}

QX_EXPORT long listCountMatches(link_list *list, const void *data, size_t length) noexcept {
    if (!list)
        return -1;
    list_guard g(list);
    long matches = 0;
    for (list_node *n = list->first; n; n = n->next)
        if (node_matches(n, data, length))
            ++matches;
    return matches;
}

QX_EXPORT long listCountNodes(link_list *list) noexcept {
    if (!list)
        return -1;
    list_guard g(list);
    // A nonzero cached count is trusted; zero is confirmed by walking the links.
    if (list->count)
        return list->count;
    long n = 0;
    for (list_node *p = list->first; p; p = p->next)
        ++n;
    return n;
}

QX_EXPORT list_node *listFirstNode(link_list *list) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    return list->first;
}

QX_EXPORT list_node *listLastNode(link_list *list) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    // When last is null, the tail is found by walking from first.
    if (list->last)
        return list->last;
    list_node *n = list->first;
    while (n && n->next)
        n = n->next;
    return n;
}

QX_EXPORT list_node *listNodeAt(link_list *list, long index) noexcept {
    if (!list || index < 0)
        return nullptr;
    list_guard g(list);
    list_node *n = list->first;
    // Indexes are zero-based; an index past the end yields null.
    while (n && index-- > 0)
        n = n->next;
    return n;
}

QX_EXPORT list_node *listNextNode(const list_node *node) noexcept {
    // Reads the links without taking any lock.
    return node ? node->next : nullptr;
}

QX_EXPORT list_node *listPrevNode(const list_node *node) noexcept {
    return node ? node->prev : nullptr;
}

QX_EXPORT void *listNodeData(const list_node *node) noexcept { return node ? node->data : nullptr; }

QX_EXPORT long listNodeIndex(link_list *list, const list_node *node) noexcept {
    if (!list)
        return -1;
    list_guard g(list);
    long i = 0;
    // -1 covers both a null list and a node not found in it.
    for (list_node *n = list->first; n; n = n->next, ++i)
        if (n == node)
            return i;
    return -1;
}

QX_EXPORT bool listLockNode(list_node *node) noexcept {
    if (!node)
        return false;
    // A node lock is a flag, not a mutex: it stops removal, data freeing and swapping here.
    // Returning false when already set makes it a try-lock.
    list_guard g(node->list);
    if (node->flags & node_flag_locked)
        return false;
    node->flags |= node_flag_locked;
    return true;
}

QX_EXPORT bool listUnlockNode(list_node *node) noexcept {
    if (!node)
        return false;
    list_guard g(node->list);
    // Returns whether the flag was set, so unlocking an unlocked node returns false.
    bool was = node->flags & node_flag_locked;
    node->flags &= ~static_cast<uint32_t>(node_flag_locked);
    return was;
}

QX_EXPORT bool listNodeIsLocked(const list_node *node) noexcept {
    if (!node)
        return false;
    list_guard g(node->list);
    return node->flags & node_flag_locked;
}

QX_EXPORT bool listFreeNodeData(list_node *node) noexcept {
    if (!node)
        return false;
    list_guard g(node->list);
    // The data is freed regardless of ownership flags; the node stays linked with null data.
    if (!node->data || (node->flags & node_flag_locked))
        return false;
    free(node->data);
    node->data = nullptr;
    return true;
}

QX_EXPORT bool listSwapNodes(list_node *node1, list_node *node2) noexcept {
    if (!node1 || !node2 || node1 == node2 || !node1->list || !node2->list)
        return false;
    link_list *a = node1->list, *b = node2->list;
    lock_pair(a, b);
    // Contents are swapped instead of relinking nodes, so each node keeps its list and position,
    // and the lists may differ. Swapping flags moves ownership and the lock flag along with the
    // data.
    bool ok = !(node1->flags & node_flag_locked) && !(node2->flags & node_flag_locked);
    if (ok) {
        std::swap(node1->data, node2->data);
        std::swap(node1->tag, node2->tag);
        std::swap(node1->flags, node2->flags);
    }
    unlock_pair(a, b);
    return ok;
}

QX_EXPORT void listReverse(link_list *list) noexcept {
    if (!list)
        return;
    list_guard g(list);
    for (list_node *n = list->first; n; n = n->prev) // prev is the old next after the swap
        std::swap(n->next, n->prev);
    // Once every node's links are reversed, head and tail trade places.
    std::swap(list->first, list->last);
}

QX_EXPORT long listVerify(link_list *list) noexcept {
    if (!list)
        return -1;
    list_guard g(list);
    long n = 0;
    list_node *prev = nullptr;
    // Walks from first, checking each back-pointer and prev link. It returns -2 for a wrong list,
    // -3 for a broken prev, -4 when last is not the final node, -5 for a count mismatch, and
    // otherwise the node count.
    for (list_node *p = list->first; p; prev = p, p = p->next, ++n) {
        if (p->list != list)
            return -2;
        if (p->prev != prev)
            return -3;
    }
    if (list->last != prev)
        return -4;
    if (n != list->count)
        return -5;
    return n;
}

QX_EXPORT long listMerge(link_list *list, link_list *src, list_node *position) noexcept {
    if (!list || !src || list == src)
        return 0;
    long moved = 0;
    lock_pair(list, src);
    // The nodes themselves are moved, not copied, and keep their source order.
    while (src->first) {
        list_node *n = src->first;
        unlink_node(src, n);
        link_after(list, n, position);
        // Each following node goes after the one just moved.
        position = n;
        ++moved;
    }
    src->count = 0;
    unlock_pair(list, src);
    // Only the destination's semaphore is posted, once per moved node.
    post_added(list, moved);
    return moved;
}

QX_EXPORT link_list *listExtract(link_list *dest, const list_node *node, long count) noexcept {
    if (!dest || !node || !node->list)
        return nullptr;
    // dest is reinitialised with the source list's flags, including mutex, semaphore and attach.
    listInit(dest, node->list->flags);
    list_guard g(node->list);
    for (long i = 0; node && i < count; ++i, node = node->next)
        listAddNode(dest, node->data, node->tag, list_last_node);
    return dest;
}

QX_EXPORT void *listSetPrivateData(link_list *list, void *data) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    // Returns the previous value; the list never frees private data.
    void *old = list->private_data;
    list->private_data = data;
    return old;
}

QX_EXPORT void *listGetPrivateData(link_list *list) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    return list->private_data;
}

QX_EXPORT string_list listStringList(link_list *list) noexcept {
    if (!list)
        return nullptr;
    list_guard g(list);
    // A negative count is treated as 0.
    return listSubStringList(list->first, list->count > 0 ? list->count : 0);
}

QX_EXPORT string_list listSubStringList(const list_node *node, long count) noexcept {
    string_list out = strListInit();
    if (!out)
        return nullptr;
    list_guard g(node ? node->list : nullptr);
    // Node data must be C strings. Null data is skipped and not counted, so count 2 over "a",
    // null, "b", "c" gives {"a", "b"}. If an append fails, the strings gathered so far are
    // returned.
    for (long taken = 0; node && taken < count; node = node->next) {
        if (!node->data)
            continue;
        if (!strListAppend(&out, static_cast<const char *>(node->data), STR_LIST_LAST_INDEX))
            break;
        ++taken;
    }
    return out;
}

QX_EXPORT void *listFreeStringList(string_list list) noexcept {
    // Always returns null, so callers can write list = listFreeStringList(list).
    strListFree(&list);
    return nullptr;
}

QX_EXPORT int sem_trywait_block(sem_t *sem, unsigned long ms) noexcept {
    // Returns 0 or -1 with errno.
    if (ms == 0)
        return sem_trywait(sem); // EAGAIN when the count is 0
    // The deadline is on the monotonic clock: a step of the wall clock must not stretch or cut
    // a ring-buffer or music-queue wait.
    timespec deadline = monotonic_deadline(ms);
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) {
#ifdef QX_TSAN
            __tsan_acquire(sem); // the sanitizer does not know sem_clockwait
#endif
            return 0;
        }
        // A retry reuses the same deadline, so signals do not lengthen the total wait.
        if (errno == EINTR)
            continue;
        // A timeout is reported as EAGAIN, matching sem_trywait, so callers check one errno either
        // way.
        if (errno == ETIMEDOUT)
            errno = EAGAIN;
        return -1;
    }
}

QX_EXPORT xp_event *CreateEvent(void *attributes, bool manual_reset, bool initial_state,
                                const char *name) noexcept {
    (void)attributes;
    (void)name;
    // attributes and name are ignored; calloc starts waiters at zero.
    auto *event = static_cast<xp_event *>(calloc(1, event_size));
    if (!event) {
        errno = ENOSPC;
        return nullptr;
    }
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The condition waits on CLOCK_MONOTONIC, so deadlines from monotonic_deadline are measured on
    // the same clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&event->cond, &attr);
    pthread_condattr_destroy(&attr);
    event->value = initial_state;
    event->manual = manual_reset;
    event->magic = event_magic;
    return event;
}

QX_EXPORT bool SetEvent(xp_event *event) noexcept {
    if (!event_ok(event)) {
        errno = EINVAL;
        return false;
    }
    pthread_mutex_lock(&event->mutex);
    event->value = true;
    // Every waiter is woken. For an automatic-reset event, the first to get the mutex clears value
    // and the rest see it false and keep waiting.
    if (event->waiters > 0)
        pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return true;
}

QX_EXPORT bool ResetEvent(xp_event *event) noexcept {
    if (!event_ok(event)) {
        errno = EINVAL;
        return false;
    }
    pthread_mutex_lock(&event->mutex);
    event->value = false;
    pthread_mutex_unlock(&event->mutex);
    return true;
}

QX_EXPORT int WaitForEvent(xp_event *event, unsigned long ms) noexcept {
    if (!event_ok(event)) {
        errno = EINVAL;
        return event_failed;
    }
    // ms 0 polls, ms at or above event_wait_forever waits with no deadline, and the result is
    // event_signalled, event_timed_out or event_failed.
    bool forever = ms >= event_wait_forever;
    pthread_mutex_lock(&event->mutex);
    int result = event_signalled;
    if (!event->value) {
        if (ms == 0) {
            result = event_timed_out;
        } else {
            timespec deadline{};
            if (!forever)
                deadline = monotonic_deadline(ms);
            // waiters lets SetEvent skip the broadcast and lets CloseEvent refuse while a thread
            // is blocked.
            ++event->waiters;
            for (;;) {
                int rc = forever ? pthread_cond_wait(&event->cond, &event->mutex)
                                 : pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
                // value is checked before rc, so a signal that lands with the timeout still
                // counts; spurious wakeups loop.
                if (event->value)
                    break;
                if (rc == ETIMEDOUT) {
                    result = event_timed_out;
                    break;
                }
                if (rc != 0) {
                    errno = rc;
                    result = event_failed;
                    break;
                }
            }
            --event->waiters;
        }
    }
    if (result == event_signalled && !event->manual)
        event->value = false; // automatic reset: only the wait that returns 0 takes the signal
    pthread_mutex_unlock(&event->mutex);
    return result;
}

QX_EXPORT bool CloseEvent(xp_event *event) noexcept {
    if (!event_ok(event)) {
        errno = EINVAL;
        return false;
    }
    pthread_mutex_lock(&event->mutex);
    // While any thread is waiting, the event is kept and EBUSY is returned.
    if (event->waiters > 0) {
        pthread_mutex_unlock(&event->mutex);
        errno = EBUSY;
        return false;
    }
    // The magic is cleared under the mutex, before the mutex and condition are destroyed.
    event->magic = 0;
    pthread_mutex_unlock(&event->mutex);
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    free(event);
    return true;
}

} // extern "C"
