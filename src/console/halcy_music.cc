// ANSI music: the note queue between the writer and the engine's music thread, the thread that
// plays the notes one after another, and the collection of music strings in the byte loop.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "console/halcy_internal.h"
#include "quillexcore/runtime_base.h"

namespace {

void sem_wait_retry(sem_t *s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Plays one note through the tone interface; true when it went through a tone device. The note
// language and its timing are not built yet, so a note sounds nothing.
bool play_note(const music_note *note) {
    (void)note;
    return false;
}

// The engine's music thread. It takes notes from the queue in order; waking to an empty queue
// means the engine is ending. It touches no engine field but the queue, the two semaphores and
// music_thread_started, and nothing of the engine after posting note_thread_ended.
void playnote_thread(void *arg) {
    auto *e = static_cast<halcy_state *>(arg);
    pthread_setname_np(pthread_self(), "PlayNote");
    bool after_tone = false;
    listSemWait(&e->note_queue);
    for (;;) {
        auto *note =
            static_cast<music_note *>(listRemoveNode(&e->note_queue, list_first_node, false));
        if (!note) {
            if (after_tone)
                xptone_close();
            e->music_thread_started = 0;
            sem_post(&e->note_thread_ended);
            return;
        }
        after_tone = play_note(note);
        if (note->foreground)
            sem_post(&e->note_done);
        free(note);
        if (after_tone && !listSemTryWaitBlock(&e->note_queue, 5000)) {
            xptone_close();
            after_tone = false;
            listSemWait(&e->note_queue);
        } else if (!after_tone) {
            listSemWait(&e->note_queue);
        }
    }
}

} // namespace

bool music_thread_start(halcy_state *e) {
    listInit(&e->note_queue, list_flag_mutex | list_flag_semaphore);
    sem_init(&e->note_thread_ended, 0, 0);
    sem_init(&e->note_done, 0, 0);
    e->music_thread_made = true;
    e->music_thread_started = 1;
    if (_beginthread(playnote_thread, 0, e) == static_cast<unsigned long>(-1)) {
        e->music_thread_started = 0;
        return false;
    }
    return true;
}

void music_thread_stop(halcy_state *e) {
    if (!e->music_thread_made)
        return;
    // A thread that never started, or has already ended, has nothing to wait for.
    if (e->music_thread_started != 0 && sem_trywait(&e->note_thread_ended) != 0) {
        listSemPost(&e->note_queue);
        sem_wait_retry(&e->note_thread_ended);
    }
    sem_destroy(&e->note_thread_ended);
    sem_destroy(&e->note_done);
    while (void *note = listRemoveNode(&e->note_queue, list_first_node, false))
        free(note);
    listFree(&e->note_queue);
    e->music_thread_made = false;
}

// The note language is not built yet: a music string is opened here and abandoned at its first
// byte by music_collect_byte.
void music_start(halcy_state *e, uint8_t opener) {
    e->music_collecting = opener;
    e->music_buf[0] = 0;
}

void music_collect_byte(halcy_state *e, uint8_t b) {
    (void)b;
    e->music_collecting = 0;
    e->music_buf[0] = 0;
}
