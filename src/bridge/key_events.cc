// Key-event reports: press and release of numbered keys, sent as ESC [ = codes K (pressed) or k
// (released) while the remote has key-event reporting on, each state change once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "quillex/conn_internal.h"
#include "quillexcore/quillex.h"

namespace {

constexpr int KEY_CODES = 1024;   // codes 1..1023; bit 0 is never set
constexpr int REPORT_SIZE = 1024; // a report holds at most 1023 bytes
constexpr int RELEASE_BATCH = 64; // codes per release report of release_all

// Reports go out in the order the key states change. g_pk_report_turn keeps that order: it is
// held from the state change to the end of its report's send. g_pk_lock, which the engine's
// key-mode callback and disconnect take with g_lock held, is held only for the bitmap itself and
// never across a send. Order: g_pk_report_turn, g_pk_lock, and g_pk_report_turn before the send
// lock.
//
// A key export waits at most about a second in all: for its turn behind other threads' key
// reports and for room in the send buffer together, so that several threads pressing keys over
// a slow link do not wait a second each behind one another.
constexpr auto REPORT_WAIT = std::chrono::milliseconds(1000);
using clock_type = std::chrono::steady_clock;

// A turn that a caller waits for only until its deadline. (A mutex and a condition variable
// rather than std::timed_mutex, whose timed wait the thread sanitizer cannot follow.)
class report_turn {
  public:
    bool take(clock_type::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !busy_; }))
            return false;
        busy_ = true;
        return true;
    }
    void give() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool busy_ = false;
};

report_turn g_pk_report_turn;
std::mutex g_pk_lock;                 // the bitmap and its generation; taken alone or inside g_lock
uint8_t g_pk_reported[KEY_CODES / 8]; // bit k: key k was reported pressed, not yet released
uint64_t g_pk_generation = 0;         // counts the clears of the whole bitmap

// Holds the turn for a scope, when it could be taken by the deadline.
class turn_held {
  public:
    explicit turn_held(clock_type::time_point deadline) : held_(g_pk_report_turn.take(deadline)) {}
    ~turn_held() {
        if (held_)
            g_pk_report_turn.give();
    }
    turn_held(const turn_held &) = delete;
    turn_held &operator=(const turn_held &) = delete;
    explicit operator bool() const { return held_; }

  private:
    bool held_;
};

bool reported(int code) { return (g_pk_reported[code / 8] >> (code % 8)) & 1; }

void set_reported(int code, bool on) {
    const uint8_t bit = uint8_t(1u << (code % 8));
    if (on)
        g_pk_reported[code / 8] |= bit;
    else
        g_pk_reported[code / 8] &= uint8_t(~bit);
}

unsigned int ms_until(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<unsigned int>(left.count()) : 0;
}

// Builds and sends one report of n codes (the turn held, g_pk_lock not): true when the whole
// report was queued for the remote by the deadline. A report goes out whole or not at all: the
// remote would read the bytes after a cut one as its rest.
bool keyev_emit(const int *codes, int n, bool pressed, clock_type::time_point deadline) {
    if (n <= 0 || !g_connected.load())
        return false;
    char report[REPORT_SIZE];
    int length = snprintf(report, sizeof report, "\x1b[=");
    for (int i = 0; i < n; ++i) {
        const int room = REPORT_SIZE - length;
        const int piece =
            snprintf(report + length, size_t(room), "%s%u", i == 0 ? "" : ";", unsigned(codes[i]));
        if (piece < 0 || piece >= room)
            return false;
        length += piece;
    }
    if (length + 1 > REPORT_SIZE - 1)
        return false;
    report[length++] = pressed ? 'K' : 'k';
    if (conn_send_whole(report, size_t(length), ms_until(deadline)) <= 0)
        return false;
    g_bytes_sent.fetch_add(uint64_t(length));
    return true;
}

bool reporting_on() { return g_connected.load() && (g_key_modes.load() & 1) != 0; }

} // namespace

void keyev_clear_pressed() {
    std::lock_guard<std::mutex> guard(g_pk_lock);
    memset(g_pk_reported, 0, sizeof g_pk_reported);
    ++g_pk_generation;
}

// The remote switched key-event reporting on or off: held keys are forgotten without sending.
void keyev_mode_change(int, void *) { keyev_clear_pressed(); }

int quillex_get_key_modes(void) noexcept { return g_connected.load() ? g_key_modes.load() : 0; }

int quillex_key_event(int code, int pressed) noexcept {
    if (!reporting_on() || code < 1 || code >= KEY_CODES)
        return 0;
    const auto deadline = clock_type::now() + REPORT_WAIT;
    const bool down = pressed != 0;
    turn_held turn(deadline);
    if (!turn)
        return 0; // other key reports held the second: the key keeps the state reported
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(g_pk_lock);
        if (reported(code) == down)
            return 0;
        set_reported(code, down);
        generation = g_pk_generation;
    }
    if (keyev_emit(&code, 1, down, deadline))
        return 1;
    // Not reported: the key keeps the state the remote knows of, so the next press or release
    // is tried again, unless the bitmap was cleared meanwhile (mode change, disconnect).
    std::lock_guard<std::mutex> guard(g_pk_lock);
    if (g_pk_generation == generation)
        set_reported(code, !down);
    return 0;
}

// Every held key is released, in ascending order, at most 64 codes to a report; the bits are
// cleared first, whether or not the reports then go out. All the reports share one second. When
// other key reports hold that second, nothing changes: the keys stay as reported, to be
// released later, as a key export that finds no turn leaves its key.
void quillex_key_release_all(void) noexcept {
    const auto deadline = clock_type::now() + REPORT_WAIT;
    int codes[KEY_CODES];
    int n = 0;
    turn_held turn(deadline);
    if (!turn)
        return;
    {
        std::lock_guard<std::mutex> guard(g_pk_lock);
        for (int code = 0; code < KEY_CODES; ++code) {
            if (!reported(code))
                continue;
            set_reported(code, false);
            codes[n++] = code;
        }
    }
    if (!reporting_on())
        return;
    for (int i = 0; i < n; i += RELEASE_BATCH)
        keyev_emit(codes + i, std::min(RELEASE_BATCH, n - i), false, deadline);
}
