/* link_list: a doubly linked list whose header lives in the owner's storage, optionally guarded
 * by its own recursive mutex and counting its nodes in a semaphore (a producer-consumer queue);
 * sem_trywait_block, a semaphore wait with a time limit; and xp_event, an event object with
 * manual or automatic reset. */
#ifndef QUILLEXCORE_LINK_LIST_H
#define QUILLEXCORE_LINK_LIST_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillexcore/qx_export.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

/* List flags */
enum {
    list_flag_free_all = 0x02,  /* free every node's data when the node is freed */
    list_flag_free_none = 0x04, /* never free node data (wins over 0x02 and 0x01) */
    list_flag_mutex = 0x08,     /* the list has its own recursive mutex */
    list_flag_semaphore = 0x10, /* a counting semaphore is posted for every node added */
    list_flag_attach = 0x40     /* listInit takes the first reference */
};

/* Node flags */
enum {
    node_flag_free_data = 0x01, /* the node owns its data */
    node_flag_locked = 0x20     /* the node may not be removed or freed */
};

struct link_list;

typedef struct list_node {
    void *data;
    struct list_node *next;
    struct list_node *prev;
    struct link_list *list;
    uint32_t flags;
    long tag;
} list_node;

typedef struct link_list {
    list_node *first; /* NULL when empty */
    list_node *last;
    int32_t flags;
    int32_t count;
    void *private_data; /* for the owner */
    int32_t refs;
    int32_t locks; /* listLock calls not yet undone */
    pthread_mutex_t mutex;
    sem_t sem;
} link_list;

/* Position arguments: the head, the tail, or a node of the list (insert after it). */
#define list_first_node ((list_node *)NULL)
#define list_last_node ((list_node *)(~(uintptr_t)0))

QX_EXPORT link_list *listInit(link_list *list, int32_t flags) QX_NOEXCEPT;
QX_EXPORT bool listFree(link_list *list) QX_NOEXCEPT;
QX_EXPORT int32_t listFreeNodes(link_list *list) QX_NOEXCEPT;
QX_EXPORT int32_t listAttach(link_list *list) QX_NOEXCEPT;
QX_EXPORT int32_t listDettach(link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listLock(link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listUnlock(link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listIsLocked(const link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listSemPost(link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listSemWait(link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listSemTryWait(link_list *list) QX_NOEXCEPT;
QX_EXPORT bool listSemTryWaitBlock(link_list *list, unsigned long ms) QX_NOEXCEPT;

QX_EXPORT list_node *listAddNodeWithFlags(link_list *list, void *data, long tag,
                                          uint32_t node_flags, list_node *position) QX_NOEXCEPT;
QX_EXPORT list_node *listAddNode(link_list *list, void *data, long tag,
                                 list_node *position) QX_NOEXCEPT;
QX_EXPORT list_node *listAddNodeData(link_list *list, const void *data, size_t size, long tag,
                                     list_node *position) QX_NOEXCEPT;
QX_EXPORT list_node *listAddNodeString(link_list *list, const char *text, long tag,
                                       list_node *position) QX_NOEXCEPT;
QX_EXPORT long listAddNodes(link_list *list, void **data, const long *tags,
                            list_node *position) QX_NOEXCEPT;
QX_EXPORT long listAddStringList(link_list *list, const string_list strings, const long *tags,
                                 list_node *position) QX_NOEXCEPT;
QX_EXPORT long listAddNodeList(link_list *list, const list_node *chain,
                               list_node *position) QX_NOEXCEPT;

QX_EXPORT void *listRemoveNode(link_list *list, list_node *node, bool free_data) QX_NOEXCEPT;
QX_EXPORT void *listRemoveTaggedNode(link_list *list, long tag, bool free_data) QX_NOEXCEPT;
QX_EXPORT long listRemoveNodes(link_list *list, list_node *node, long count,
                               bool free_data) QX_NOEXCEPT;

QX_EXPORT list_node *listFindNode(link_list *list, const void *data, size_t length) QX_NOEXCEPT;
QX_EXPORT long listCountMatches(link_list *list, const void *data, size_t length) QX_NOEXCEPT;
QX_EXPORT long listCountNodes(link_list *list) QX_NOEXCEPT;
QX_EXPORT list_node *listFirstNode(link_list *list) QX_NOEXCEPT;
QX_EXPORT list_node *listLastNode(link_list *list) QX_NOEXCEPT;
QX_EXPORT list_node *listNodeAt(link_list *list, long index) QX_NOEXCEPT;
QX_EXPORT list_node *listNextNode(const list_node *node) QX_NOEXCEPT;
QX_EXPORT list_node *listPrevNode(const list_node *node) QX_NOEXCEPT;
QX_EXPORT void *listNodeData(const list_node *node) QX_NOEXCEPT;
/* 0-based position of the node in the list, -1 when it is not there. */
QX_EXPORT long listNodeIndex(link_list *list, const list_node *node) QX_NOEXCEPT;

QX_EXPORT bool listLockNode(list_node *node) QX_NOEXCEPT;
QX_EXPORT bool listUnlockNode(list_node *node) QX_NOEXCEPT;
QX_EXPORT bool listNodeIsLocked(const list_node *node) QX_NOEXCEPT;
QX_EXPORT bool listFreeNodeData(list_node *node) QX_NOEXCEPT;
QX_EXPORT bool listSwapNodes(list_node *node1, list_node *node2) QX_NOEXCEPT;
QX_EXPORT void listReverse(link_list *list) QX_NOEXCEPT;
QX_EXPORT long listVerify(link_list *list) QX_NOEXCEPT;
/* Moves every node of src, in order, into list after position; src is left empty. */
QX_EXPORT long listMerge(link_list *list, link_list *src, list_node *position) QX_NOEXCEPT;
QX_EXPORT link_list *listExtract(link_list *dest, const list_node *node, long count) QX_NOEXCEPT;
QX_EXPORT void *listSetPrivateData(link_list *list, void *data) QX_NOEXCEPT;
QX_EXPORT void *listGetPrivateData(link_list *list) QX_NOEXCEPT;
QX_EXPORT string_list listStringList(link_list *list) QX_NOEXCEPT;
QX_EXPORT string_list listSubStringList(const list_node *node, long count) QX_NOEXCEPT;
QX_EXPORT void *listFreeStringList(string_list list) QX_NOEXCEPT;

/* 0 when a count was taken within ms milliseconds; -1 with errno EAGAIN on time-out. */
QX_EXPORT int sem_trywait_block(sem_t *sem, unsigned long ms) QX_NOEXCEPT;

typedef struct xp_event xp_event;

/* WaitForEvent results */
enum { event_signalled = 0, event_timed_out = 1, event_failed = 2 };
#define event_wait_forever 0xFFFFFFFFUL

QX_EXPORT xp_event *CreateEvent(void *attributes, bool manual_reset, bool initial_state,
                                const char *name) QX_NOEXCEPT;
QX_EXPORT bool SetEvent(xp_event *event) QX_NOEXCEPT;
QX_EXPORT bool ResetEvent(xp_event *event) QX_NOEXCEPT;
QX_EXPORT int WaitForEvent(xp_event *event, unsigned long ms) QX_NOEXCEPT;
QX_EXPORT bool CloseEvent(xp_event *event) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
