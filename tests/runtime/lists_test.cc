// link_list: positions, removal, locked nodes, matching, verification, and the list as a
// producer-consumer queue across threads.
#include "quillexcore/link_list.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <thread>
#include <vector>

namespace {

// Collects tags from first to last by following next links, so order can be compared with a
// vector.
std::vector<long> tags(link_list *list) {
    std::vector<long> v;
    for (list_node *n = listFirstNode(list); n; n = listNextNode(n))
        v.push_back(n->tag);
    return v;
}

class ListTest : public ::testing::Test {
  protected:
    // Each test gets a fresh list. listInit returns its argument on success.
    void SetUp() override { ASSERT_EQ(listInit(&list, list_flag_mutex), &list); }
    void TearDown() override {
        // Some tests leave nodes locked, and a locked node stops freeing. Clearing the flag on
        // every node lets listFree release them.
        for (list_node *n = list.first; n; n = n->next)
            n->flags &= ~static_cast<uint32_t>(node_flag_locked);
        EXPECT_TRUE(listFree(&list));
    }
    link_list list;
};

TEST_F(ListTest, HeadAndTailPositions) {
    // On an empty list, the one node is both first and last.
    list_node *a = listAddNode(&list, nullptr, 1, list_first_node);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(list.first, a);
    EXPECT_EQ(list.last, a);
    listAddNode(&list, nullptr, 2, list_last_node);
    listAddNode(&list, nullptr, 0, list_first_node);
    listAddNode(&list, nullptr, 15, a); // after node a
    EXPECT_EQ(tags(&list), (std::vector<long>{0, 1, 15, 2}));
    // listVerify returns the node count when the links are sound.
    EXPECT_EQ(listVerify(&list), 4);
    EXPECT_EQ(listCountNodes(&list), 4);
    EXPECT_EQ(listNodeAt(&list, 0)->tag, 0);
    EXPECT_EQ(listNodeAt(&list, 3)->tag, 2);
    // Index 4 is one past the end; together with -1 on the next line, both give nullptr.
    EXPECT_EQ(listNodeAt(&list, 4), nullptr);
    EXPECT_EQ(listNodeAt(&list, -1), nullptr);
    EXPECT_EQ(listLastNode(&list)->tag, 2);
    EXPECT_EQ(listPrevNode(listLastNode(&list))->tag, 15);
}

TEST_F(ListTest, RemoveLastOfThree) {
    int v[3] = {10, 20, 30};
    for (int &x : v)
        listAddNode(&list, &x, 0, list_last_node);
    // Without free_data, the removed node's data pointer comes back, here &v[2].
    EXPECT_EQ(listRemoveNode(&list, list_last_node, false), &v[2]);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(listRemoveNode(&list, list_first_node, false), &v[0]);
    EXPECT_EQ(listVerify(&list), 1);
    EXPECT_EQ(listRemoveNode(&list, list_first_node, false), &v[1]);
    EXPECT_EQ(listRemoveNode(&list, list_first_node, false), nullptr); // empty
    EXPECT_EQ(list.count, 0);
}

// Each node's index equals the order it was appended in, 0 to 3.
TEST_F(ListTest, IndexIsThePosition) {
    list_node *n[4];
    for (long i = 0; i < 4; ++i)
        n[i] = listAddNode(&list, nullptr, i, list_last_node);
    for (long i = 0; i < 4; ++i)
        EXPECT_EQ(listNodeIndex(&list, n[i]), i);
    link_list other;
    listInit(&other, 0);
    list_node *stranger = listAddNode(&other, nullptr, 9, list_last_node);
    // A node of another list has no index here.
    EXPECT_EQ(listNodeIndex(&list, stranger), -1);
    listFree(&other);
}

TEST_F(ListTest, LockedHeadStopsFreeing) {
    for (long i = 0; i < 3; ++i)
        listAddNodeString(&list, "text", i, list_last_node);
    ASSERT_TRUE(listLockNode(list.first));
    EXPECT_FALSE(listLockNode(list.first)); // already locked
    EXPECT_TRUE(listNodeIsLocked(list.first));
    // The locked head stops freeing at once. All three nodes stay, and the call returns 3, the
    // count left.
    EXPECT_EQ(listFreeNodes(&list), 3);
    EXPECT_EQ(listRemoveNode(&list, list_first_node, true), nullptr);
    EXPECT_EQ(list.count, 3);
    EXPECT_FALSE(listFreeNodeData(list.first));
    link_list keep;
    listInit(&keep, list_flag_mutex | list_flag_semaphore);
    listAddNode(&keep, nullptr, 1, list_last_node);
    listLockNode(keep.first);
    // With a locked node, listFree fails and keeps the mutex and semaphore flags. After unlocking,
    // it frees the list and clears them.
    EXPECT_FALSE(listFree(&keep)); // locked node: mutex and semaphore stay
    EXPECT_TRUE(keep.flags & list_flag_mutex);
    EXPECT_TRUE(keep.flags & list_flag_semaphore);
    EXPECT_TRUE(listUnlockNode(keep.first));
    EXPECT_FALSE(listUnlockNode(keep.first));
    EXPECT_TRUE(listFree(&keep));
    EXPECT_FALSE(keep.flags & (list_flag_mutex | list_flag_semaphore));
    // A locked node in the middle: the nodes before it go, it becomes the head.
    ASSERT_TRUE(listUnlockNode(list.first));
    ASSERT_TRUE(listLockNode(list.first->next));
    // Freeing stops at the locked second node: only tag 0 goes, and two nodes remain.
    EXPECT_EQ(listFreeNodes(&list), 2);
    EXPECT_EQ(list.first->tag, 1);
    EXPECT_EQ(listVerify(&list), 2);
}

TEST_F(ListTest, MatchingByPointerBytesAndTag) {
    char a[] = "abcdef", b[] = "abcxyz";
    listAddNode(&list, a, 7, list_last_node);
    listAddNode(&list, b, 7, list_last_node);
    listAddNode(&list, nullptr, 3, list_last_node);
    // With nullptr data, the number is a tag, and two nodes carry 7.
    EXPECT_EQ(listCountMatches(&list, nullptr, 7), 2);
    EXPECT_EQ(listCountMatches(&list, nullptr, 3), 1);
    // With data, the number is a byte count. Both strings start with "abc", while the node with
    // null data does not match.
    EXPECT_EQ(listCountMatches(&list, "abc", 3), 2);
    EXPECT_EQ(listFindNode(&list, "abcx", 4)->data, b);
    // Length 0 matches by pointer, finding b itself.
    EXPECT_EQ(listFindNode(&list, b, 0)->data, b);
    EXPECT_EQ(listFindNode(&list, "zz", 2), nullptr);
    // The node with tag 3 is removed and the count drops, but its data is null, so nullptr comes
    // back.
    EXPECT_EQ(listRemoveTaggedNode(&list, 3, false), nullptr); // data NULL
    EXPECT_EQ(list.count, 2);
    // The first node with tag 7 holds a.
    EXPECT_EQ(listRemoveTaggedNode(&list, 7, false), a);
}

TEST_F(ListTest, DataOwnershipFlags) {
    // The string copy is owned (0x01): removal with free_data frees it and returns NULL.
    listAddNodeString(&list, "owned", 1, list_last_node);
    EXPECT_EQ(listRemoveNode(&list, list_first_node, true), nullptr);
    // Without free_data the caller gets the pointer and frees it.
    listAddNodeData(&list, "raw", 4, 2, list_last_node);
    void *p = listRemoveNode(&list, list_first_node, false);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(static_cast<char *>(p), "raw");
    free(p);
    // free_none wins over the node's own flag.
    link_list none;
    // The node's free flag would hand stack memory to free, so this relies on list_flag_free_none:
    // removal returns the pointer instead.
    listInit(&none, list_flag_free_none);
    char stack_text[] = "stack";
    listAddNodeWithFlags(&none, stack_text, 0, node_flag_free_data, list_last_node);
    EXPECT_EQ(listRemoveNode(&none, list_first_node, true), stack_text);
    listFree(&none);
}

TEST_F(ListTest, BulkAddsRemovesAndStrings) {
    char x[] = "x", y[] = "y", z[] = "z";
    void *data[] = {x, y, z, nullptr};
    long t[] = {1, 2, 3};
    // The data array ends at its null entry, giving three nodes tagged 1 to 3. A null array gives
    // -1.
    EXPECT_EQ(listAddNodes(&list, data, t, list_last_node), 3);
    EXPECT_EQ(listAddNodes(&list, nullptr, t, list_last_node), -1);
    const char *words[] = {"p", "q", nullptr};
    // Inserted after the first node. With null tags both get 0, giving 1, 0, 0, 2, 3.
    EXPECT_EQ(listAddStringList(&list, const_cast<char **>(words), nullptr, list.first), 2);
    EXPECT_EQ(tags(&list), (std::vector<long>{1, 0, 0, 2, 3}));
    // A null-terminated array of node data in list order: five entries, then nullptr.
    string_list s = listStringList(&list);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s[0], "x");
    EXPECT_STREQ(s[1], "p");
    EXPECT_STREQ(s[4], "z");
    EXPECT_EQ(s[5], nullptr);
    EXPECT_EQ(listFreeStringList(s), nullptr);
    string_list sub = listSubStringList(list.first->next, 2);
    EXPECT_STREQ(sub[0], "p");
    EXPECT_STREQ(sub[1], "q");
    EXPECT_EQ(sub[2], nullptr);
    listFreeStringList(sub);
    // Removes p and q, starting at the second node.
    EXPECT_EQ(listRemoveNodes(&list, list.first->next, 2, true), 2);
    EXPECT_EQ(tags(&list), (std::vector<long>{1, 2, 3}));
    listLockNode(list.last);
    // Stops before the locked last node: two are removed and one stays.
    EXPECT_EQ(listRemoveNodes(&list, list_first_node, 10, false), 2); // stops at the locked one
    EXPECT_EQ(listVerify(&list), 1);
}

TEST_F(ListTest, SwapReverseMergeExtract) {
    for (long i = 0; i < 4; ++i)
        listAddNode(&list, nullptr, i, list_last_node);
    // Swapping first and last exchanges their places. A node paired with itself is refused.
    EXPECT_TRUE(listSwapNodes(list.first, list.last));
    EXPECT_FALSE(listSwapNodes(list.first, list.first));
    EXPECT_EQ(tags(&list), (std::vector<long>{3, 1, 2, 0}));
    listReverse(&list);
    EXPECT_EQ(tags(&list), (std::vector<long>{0, 2, 1, 3}));
    EXPECT_EQ(listVerify(&list), 4);

    link_list src;
    listInit(&src, list_flag_mutex);
    listAddNode(&src, nullptr, 8, list_last_node);
    listAddNode(&src, nullptr, 9, list_last_node);
    // The source nodes go after list.first, in order. src is left empty but still needs listFree.
    EXPECT_EQ(listMerge(&list, &src, list.first), 2);
    EXPECT_EQ(tags(&list), (std::vector<long>{0, 8, 9, 2, 1, 3}));
    EXPECT_EQ(src.count, 0);
    EXPECT_EQ(src.first, nullptr);
    // 6 also confirms that the moved nodes now point back to list.
    EXPECT_EQ(listVerify(&list), 6);
    EXPECT_TRUE(listFree(&src));

    link_list ex;
    // Takes three nodes from list.first->next into ex, which gets list's flags.
    ASSERT_EQ(listExtract(&ex, list.first->next, 3), &ex);
    EXPECT_EQ(tags(&ex), (std::vector<long>{8, 9, 2}));
    EXPECT_EQ(ex.flags, list.flags);
    EXPECT_TRUE(listFree(&ex));
}

TEST_F(ListTest, VerifyFindsBrokenLinks) {
    for (long i = 0; i < 3; ++i)
        listAddNode(&list, nullptr, i, list_last_node);
    // Each break is undone before the next, so each result reflects one fault. -5 is a count
    // mismatch, -4 a wrong last pointer, -3 a wrong prev link, and -2 a node pointing to another
    // list.
    list.count = 5;
    EXPECT_EQ(listVerify(&list), -5);
    list.count = 3;
    list_node *saved_last = list.last;
    list.last = list.first;
    EXPECT_EQ(listVerify(&list), -4);
    list.last = saved_last;
    list_node *saved_prev = list.last->prev;
    list.last->prev = list.first;
    EXPECT_EQ(listVerify(&list), -3);
    list.last->prev = saved_prev;
    // Only its address is used; it is never initialized.
    link_list other;
    list.first->next->list = &other;
    EXPECT_EQ(listVerify(&list), -2);
    list.first->next->list = &list;
    EXPECT_EQ(listVerify(&list), 3);
}

TEST_F(ListTest, ReferencesLocksPrivateData) {
    // listAttach and listDettach return the new reference count.
    EXPECT_EQ(listAttach(&list), 1);
    EXPECT_EQ(listAttach(&list), 2);
    EXPECT_EQ(listDettach(&list), 1);
    EXPECT_TRUE(listLock(&list));
    // Recursive locking: each lock needs its own unlock.
    EXPECT_TRUE(listLock(&list)); // recursive
    EXPECT_TRUE(listIsLocked(&list));
    EXPECT_TRUE(listUnlock(&list));
    EXPECT_TRUE(listUnlock(&list));
    EXPECT_FALSE(listIsLocked(&list));
    int owner;
    // Returns the previous private data, of which there is none yet.
    EXPECT_EQ(listSetPrivateData(&list, &owner), nullptr);
    EXPECT_EQ(listGetPrivateData(&list), &owner);
    // Dropping the last reference frees the list, and a further detach gives -1.
    EXPECT_EQ(listDettach(&list), 0); // frees the (empty) list
    EXPECT_EQ(listDettach(&list), -1);
    // Re-initialized so TearDown has a live list to free; list_flag_attach starts refs at 1.
    listInit(&list, list_flag_attach | list_flag_mutex);
    EXPECT_EQ(list.refs, 1);
}

TEST(LinkList, NullListResults) {
    EXPECT_EQ(listInit(nullptr, 0), nullptr);
    EXPECT_FALSE(listFree(nullptr));
    EXPECT_EQ(listFreeNodes(nullptr), -1);
    EXPECT_EQ(listAddNode(nullptr, nullptr, 0, list_last_node), nullptr);
    EXPECT_EQ(listRemoveNode(nullptr, list_first_node, false), nullptr);
    EXPECT_EQ(listCountNodes(nullptr), -1);
    EXPECT_FALSE(listSemPost(nullptr));
}

TEST(LinkList, SemaphoreCountsAddedNodes) {
    link_list q;
    // The flags value is used as given. The checks below show that each added node posts the
    // semaphore once.
    listInit(&q, 0x18);
    EXPECT_FALSE(listSemTryWait(&q));
    listAddNode(&q, nullptr, 1, list_last_node);
    listAddNode(&q, nullptr, 2, list_last_node);
    EXPECT_TRUE(listSemTryWait(&q));
    // Consumes the second node's post with a timed wait.
    EXPECT_TRUE(listSemTryWaitBlock(&q, 10));
    EXPECT_FALSE(listSemTryWait(&q));
    link_list src;
    listInit(&src, 0);
    for (long i = 0; i < 3; ++i)
        listAddNode(&src, nullptr, i, list_last_node);
    // Merging three nodes posts three times.
    EXPECT_EQ(listMerge(&q, &src, list_last_node), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(listSemTryWait(&q)) << i;
    EXPECT_FALSE(listSemTryWait(&q));
    EXPECT_TRUE(listSemPost(&q));
    EXPECT_TRUE(listSemWait(&q));
    link_list plain;
    listInit(&plain, 0);
    // A list without those flags has no semaphore, so both post and timed wait fail.
    EXPECT_FALSE(listSemPost(&plain));
    EXPECT_FALSE(listSemTryWaitBlock(&plain, 1));
    listFree(&src);
    listFree(&plain);
    // Five nodes are still in q and are freed before the list.
    listFreeNodes(&q);
    EXPECT_TRUE(listFree(&q));
}

// Random operations against a std::list model; the links must stay sound throughout.
TEST(LinkList, RandomOperationsAgainstModel) {
    std::mt19937 rng(12345);
    link_list l;
    listInit(&l, list_flag_mutex);
    std::list<long> model;
    long next_tag = 0;
    // Ops 0 and 1 add at either end. Op 2 inserts after a random index, op 3 removes one node, op
    // 4 swaps two, and op 5 reverses one time in fifty. An empty model always adds, so the other
    // ops have a node to work on.
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(rng() % 6);
        if (op <= 1 || model.empty()) {
            long t = next_tag++;
            if (rng() % 2) {
                listAddNode(&l, nullptr, t, list_first_node);
                model.push_front(t);
            } else {
                listAddNode(&l, nullptr, t, list_last_node);
                model.push_back(t);
            }
        } else if (op == 2) {
            long idx = static_cast<long>(rng() % model.size());
            list_node *n = listNodeAt(&l, idx);
            ASSERT_NE(n, nullptr);
            long t = next_tag++;
            listAddNode(&l, nullptr, t, n);
            // Inserting after node idx puts the tag at model position idx + 1.
            model.insert(std::next(model.begin(), idx + 1), t);
        } else if (op == 3) {
            long idx = static_cast<long>(rng() % model.size());
            ASSERT_EQ(listRemoveNodes(&l, listNodeAt(&l, idx), 1, false), 1);
            model.erase(std::next(model.begin(), idx));
        } else if (op == 4 && model.size() > 1) {
            long i = static_cast<long>(rng() % model.size());
            long j = static_cast<long>(rng() % model.size());
            // A node swapped with itself is refused, so equal indexes are skipped.
            if (i != j) {
                ASSERT_TRUE(listSwapNodes(listNodeAt(&l, i), listNodeAt(&l, j)));
                std::swap(*std::next(model.begin(), i), *std::next(model.begin(), j));
            }
        } else if (op == 5 && rng() % 50 == 0) {
            listReverse(&l);
            model.reverse();
        }
        ASSERT_EQ(listVerify(&l), static_cast<long>(model.size())) << "step " << step;
        // The full order check walks every node, so it runs only every 500 steps.
        if (step % 500 == 0) {
            ASSERT_EQ(tags(&l), std::vector<long>(model.begin(), model.end()));
        }
    }
    listFreeNodes(&l);
    EXPECT_TRUE(listFree(&l));
}

// Four producers, one consumer, one 0x18 list: every item arrives once, in per-producer order.
TEST(LinkList, ProducerConsumerQueue) {
    constexpr int producers = 4, per_producer = 100000;
    link_list q;
    listInit(&q, 0x18);
    std::vector<std::thread> threads;
    // Producer p tags item i as p * 100000 + i; for example, p 2 and i 5 give 200005. Division and
    // remainder recover both.
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < per_producer; ++i)
                listAddNode(&q, nullptr, static_cast<long>(p) * per_producer + i, list_last_node);
        });
    std::vector<long> next(producers, 0);
    long received = 0, bad_order = 0;
    int idle_waits = 0;
    // Gives up after 100 timed waits in a row find nothing, so a lost item fails the test rather
    // than hanging it.
    while (received < static_cast<long>(producers) * per_producer && idle_waits < 100) {
        if (!listSemTryWaitBlock(&q, 100)) {
            ++idle_waits;
            continue;
        }
        idle_waits = 0;
        // Only this thread removes nodes, so the head read here is the one removed next.
        list_node *n = listFirstNode(&q);
        ASSERT_NE(n, nullptr);
        long tag = n->tag;
        listRemoveNode(&q, list_first_node, false);
        int p = static_cast<int>(tag / per_producer);
        // Tags from each producer must arrive in the order it added them.
        if (tag % per_producer != next[p])
            ++bad_order;
        next[p] = tag % per_producer + 1;
        ++received;
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(received, static_cast<long>(producers) * per_producer);
    EXPECT_EQ(bad_order, 0);
    // Every post has been consumed, and the list is empty.
    EXPECT_FALSE(listSemTryWait(&q));
    EXPECT_EQ(q.count, 0);
    EXPECT_TRUE(listFree(&q));
}

// Two threads swapping nodes of the same two lists in opposite order must not deadlock.
TEST(LinkList, CrossListSwapsDoNotDeadlock) {
    link_list a, b;
    listInit(&a, list_flag_mutex);
    listInit(&b, list_flag_mutex);
    list_node *na = listAddNode(&a, nullptr, 1, list_last_node);
    list_node *nb = listAddNode(&b, nullptr, 2, list_last_node);
    // Each thread passes the nodes in opposite order; the test passes by finishing.
    std::thread t1([&] {
        for (int i = 0; i < 50000; ++i)
            listSwapNodes(na, nb);
    });
    std::thread t2([&] {
        for (int i = 0; i < 50000; ++i)
            listSwapNodes(nb, na);
    });
    t1.join();
    t2.join();
    // Tags stay with their nodes, so they sum to 1 + 2 whichever list each node ends up in.
    EXPECT_EQ(na->tag + nb->tag, 3);
    listFreeNodes(&a);
    listFreeNodes(&b);
    listFree(&a);
    listFree(&b);
}

} // namespace
