// ANSI music: a music string (opened by CSI |, CSI N or CSI M, ended by SO) in the note language
// of BASIC's PLAY statement is collected in the byte loop, parsed into notes, and the notes are
// queued for the engine's music thread, which plays them one after another through the tone
// interface. A write that queued foreground notes waits until they have been played. The queue is
// bounded (MUSIC_QUEUE_MAX notes); notes beyond it are dropped.
//
// Notes are numbered as PLAY numbers them: 1 is the lowest C and 84 the highest B, so note n
// sounds at the (n - 1)th semitone above the lowest C, and N0 is a rest.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "console/halcy_internal.h"
#include "quillexcore/runtime_base.h"

namespace {

constexpr uint8_t SO = 0x0E;
constexpr int NOTE_COUNT = 84;
// Numbers in a music string saturate here; every limit of the language lies below it.
constexpr int64_t NUMBER_MAX = 1000000;
// What queueing a note counts against the work of one stretch under the lock.
constexpr uint64_t NOTE_WORK = 1024;
// A waiting writer looks at the host's cancel hook this often.
constexpr long WAIT_SLICE_MS = 50;

// Twelve semitones per octave from the lowest C (65.406 Hz) to the highest B, in milli-hertz.
constexpr uint32_t note_frequency[NOTE_COUNT] = {
    65406,   69296,   73416,   77782,   82407,   87307,   92499,   97999,   103826,  110000,
    116541,  123471,  130813,  138591,  146832,  155563,  164814,  174614,  184997,  195998,
    207652,  220000,  233082,  246942,  261626,  277183,  293665,  311127,  329628,  349228,
    369994,  391995,  415305,  440000,  466164,  493883,  523251,  554365,  587330,  622254,
    659255,  698456,  739989,  783991,  830609,  880000,  932328,  987767,  1046502, 1108731,
    1174659, 1244508, 1318510, 1396913, 1479978, 1567982, 1661219, 1760000, 1864655, 1975533,
    2093005, 2217461, 2349318, 2489016, 2637020, 2793826, 2959955, 3135963, 3322438, 3520000,
    3729310, 3951066, 4186009, 4434922, 4698636, 4978032, 5274041, 5587652, 5919911, 6271927,
    6644875, 7040000, 7458620, 7902200,
};

// A letter's place in this string is its semitone within the octave.
constexpr char octave_names[] = "C#D#EF#G#A#B";
constexpr char music_chars[] = "aAbBcCdDeEfFgGlLmMnNoOpPsStT0123456789.-+#<> ";

void sem_wait_retry(sem_t *s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Waits at most ms for the semaphore; true when it was taken.
bool sem_wait_for(sem_t *s, long ms) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += (ms % 1000) * 1000000;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    while (sem_timedwait(s, &t) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Plays one note through the tone interface; true when it went through a tone device.
bool play_note(const music_note *note) {
    const int64_t tempo = std::max(note->tempo, 1);
    const int64_t length = std::max(note->length, 1);
    const int64_t whole = (note->dotted ? 360000 : 240000) / tempo;
    const int64_t d = whole / length;
    const int64_t pause = note->style == 1 ? 0 : note->style == 2 ? d / 4 : d / 8;
    const double hz = music_note_millihertz(note->note) / 1000.0;
    const auto tone_ms = static_cast<unsigned long>(d - pause);
    const auto pause_ms = static_cast<unsigned long>(pause);
    if (xptone_open()) {
        xptone(hz, tone_ms, 6);
        if (pause)
            xptone(0, pause_ms, 6);
        return true;
    }
    xpbeep(hz, tone_ms);
    if (pause)
        xpbeep(0, pause_ms);
    return false;
}

// The engine's music thread. It takes notes from the queue in order; waking to an empty queue,
// or to the engine ending, ends it. It touches no engine field but the queue, the two semaphores,
// music_stopping and music_thread_started, and nothing of the engine after posting
// note_thread_ended.
void playnote_thread(void *arg) {
    auto *e = static_cast<halcy_state *>(arg);
    pthread_setname_np(pthread_self(), "PlayNote");
    bool after_tone = false;
    listSemWait(&e->note_queue);
    for (;;) {
        auto *note =
            e->music_stopping.load()
                ? nullptr
                : static_cast<music_note *>(listRemoveNode(&e->note_queue, list_first_node, false));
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

// Whether the queue takes one more note. Background notes can come far faster than they play, so
// the queue holds at most MUSIC_QUEUE_MAX; once it is full, notes are dropped until half of it has
// played (so that a flood drops long runs of notes, not every other one), with one log line for
// each run of drops.
bool note_queue_room(halcy_state *e) {
    const long queued = listCountNodes(&e->note_queue);
    if (e->music_dropping && queued > MUSIC_QUEUE_MAX / 2)
        return false;
    e->music_dropping = false;
    if (queued < MUSIC_QUEUE_MAX)
        return true;
    e->music_dropping = true;
    vdk_log(qx_log::WARNING,
            "music: %d notes are waiting to play; further notes are dropped until half of them "
            "have played\n",
            MUSIC_QUEUE_MAX);
    return false;
}

uint8_t upper(char c) { return uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at *p (saturating); none: absent is set and 0 returned.
int64_t read_number(const char **p, bool *absent = nullptr) {
    const char *q = *p;
    int64_t v = 0;
    while (is_digit(*q)) {
        v = std::min<int64_t>(v * 10 + (*q - '0'), NUMBER_MAX);
        ++q;
    }
    if (absent)
        *absent = q == *p;
    *p = q;
    return v;
}

// Parses the collected string and queues its notes; returns how many are foreground notes.
uint32_t parse_music(halcy_state *e) {
    const char *p = e->music_buf;
    if (e->music_collecting == 1) {
        const uint8_t c = upper(*p);
        const bool prefix =
            c == 'B' || c == 'F' || c == 'L' || c == 'S' || (c == 'N' && !is_digit(p[1]));
        if (prefix) {
            switch (c) {
            case 'B': e->music_foreground = 0; break;
            case 'F': e->music_foreground = 1; break;
            case 'L': e->music_style = 1; break;
            case 'N': e->music_style = 0; break;
            default: e->music_style = 2; break;
            }
            ++p;
        }
    }
    uint32_t foreground = 0;
    while (*p) {
        const uint8_t c = upper(*p++);
        int32_t note;
        switch (c) {
        case 'T': e->music_tempo = int32_t(std::clamp<int64_t>(read_number(&p), 32, 255)); continue;
        case 'L': e->music_length = int32_t(std::clamp<int64_t>(read_number(&p), 1, 64)); continue;
        case 'O': e->music_octave = int32_t(std::min<int64_t>(read_number(&p), 6)); continue;
        case '<': e->music_octave = std::max(e->music_octave - 1, 0); continue;
        case '>': e->music_octave = std::min(e->music_octave + 1, 6); continue;
        case 'M':
            switch (upper(*p)) {
            case 'F': e->music_foreground = 1; break;
            case 'B': e->music_foreground = 0; break;
            case 'N': e->music_style = 0; break;
            case 'L': e->music_style = 1; break;
            case 'S': e->music_style = 2; break;
            default: continue; // the next character is read as a command
            }
            ++p;
            continue;
        case 'P': note = -1; break;
        case 'N': note = int32_t(read_number(&p)); break;
        default:
            if (c < 'A' || c > 'G')
                continue;
            note = int32_t(strchr(octave_names, c) - octave_names) + 1 + 12 * e->music_octave;
            break;
        }
        // The suffixes, in passes until one finds none.
        int64_t length = 0;
        bool own_length = false, dotted = false;
        for (bool found = true; found;) {
            found = false;
            if (*p == '#' || *p == '+') {
                ++note;
                found = true;
                ++p;
            }
            if (*p == '-') {
                --note;
                found = true;
                ++p;
            }
            if (*p == '.') {
                dotted = true;
                found = true;
                ++p;
            }
            if (is_digit(*p)) {
                length = read_number(&p);
                own_length = true;
                found = true;
            }
        }
        if (!own_length)
            length = e->music_length;
        if (c == 'P')
            note = -1; // a pause takes no accidentals
        // A note costs about as much as a thousand cells: the queue's count, a node, the
        // queue's lock and semaphore; a dropped one its count.
        console_charge(NOTE_WORK);
        if (!note_queue_room(e))
            continue;
        auto *n = static_cast<music_note *>(malloc(sizeof(music_note)));
        if (!n)
            continue;
        *n = {note,           int32_t(std::clamp<int64_t>(length, 1, 64)),
              dotted ? 1 : 0, e->music_tempo,
              e->music_style, e->music_foreground};
        // Once queued, the note belongs to the music thread, which may play and free it at once.
        const bool fg = n->foreground != 0;
        if (!listAddNode(&e->note_queue, n, 0, list_last_node)) {
            free(n);
            continue;
        }
        foreground += fg ? 1 : 0;
    }
    return foreground;
}

// The writer waits until the foreground notes queued so far have been played, outside the
// console's lock, and gives up when the host says the connection is going away; the notes it no
// longer waits for are still owed to the next wait.
void wait_for_foreground(halcy_state *e) {
    console_hold_pause outside;
    while (e->music_fg_owed > 0) {
        if (sem_wait_for(&e->note_done, WAIT_SLICE_MS))
            --e->music_fg_owed;
        else if (console_host_wait_cancelled())
            break;
    }
    xptone_complete();
}

void music_string_end(halcy_state *e) {
    hold_update = 0;
    puttext_can_move = 0;
    vidkit_gotoxy(vidkit_wherex(), vidkit_wherey());
    vidkit_setcursortype(e->cursor_shape);
    hold_update = 1;
    puttext_can_move = 1;
    // Without a thread nothing would play the notes, and nothing would end the wait for them.
    const bool playing = e->music_thread_started != 0;
    const uint32_t foreground = !e->quiet && playing ? parse_music(e) : 0;
    e->music_buf[0] = 0;
    e->music_len = 0;
    e->music_collecting = 0;
    if (foreground) {
        e->music_fg_owed += foreground;
        wait_for_foreground(e);
    }
}

} // namespace

uint32_t music_note_millihertz(int32_t n) {
    return n >= 1 && n <= NOTE_COUNT ? note_frequency[n - 1] : 0;
}

bool music_thread_start(halcy_state *e) {
    listInit(&e->note_queue, list_flag_mutex | list_flag_semaphore);
    sem_init(&e->note_thread_ended, 0, 0);
    sem_init(&e->note_done, 0, 0);
    e->music_stopping = false;
    e->music_fg_owed = 0;
    e->music_dropping = false;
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
    // A thread that never started, or has already ended, has nothing to wait for. A running one
    // ends after the note it is playing; the notes still queued are not played.
    e->music_stopping = true;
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

void music_start(halcy_state *e, uint8_t opener) {
    e->music_collecting = opener == 'N' ? 2 : 1;
    e->music_buf[0] = 0;
    e->music_len = 0;
}

void music_collect_byte(halcy_state *e, uint8_t b) {
    if (b == SO) {
        music_string_end(e);
        return;
    }
    if (b != 0 && memchr(music_chars, b, sizeof music_chars - 1)) {
        // Characters beyond the buffer are dropped; the string still ends at SO.
        if (e->music_len < MUSIC_BUF - 1) {
            e->music_buf[e->music_len++] = char(b);
            e->music_buf[e->music_len] = 0;
        }
        return;
    }
    e->music_collecting = 0;
    e->music_buf[0] = 0;
    e->music_len = 0;
}
