/* Lap listener: handles lap_events' "frame_started" event (counted in the
 * loader's start mark, which the game writes once) and, after each frame,
 * keeps lap_events' own count, read through its export (in the main thread's
 * start mark). */
#define EVENTS_SEEN (*(volatile unsigned int*)0x800F1E80u)
#define FRAMES_REPORTED (*(volatile unsigned int*)0x800FD14Cu)

unsigned int lap_frames(void);

void on_frame_started(void) { EVENTS_SEEN = EVENTS_SEEN + 1; }

void after_frame(void) { FRAMES_REPORTED = lap_frames(); }
