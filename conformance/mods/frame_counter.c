/* Frame counter: hooks the game's frame builder. On entry it counts the
 * frames built (in the loader's start mark, which the game writes once); on
 * return it keeps the number of display-list commands the frame took (in
 * the main thread's start mark). */
#define FRAMES_BUILT (*(volatile unsigned int*)0x800F1E80u)
#define LAST_FRAME_COMMANDS (*(volatile unsigned int*)0x800FD14Cu)

unsigned int recomphook_get_return_u32(void);

void count_frame(void) { FRAMES_BUILT = FRAMES_BUILT + 1; }

void keep_command_count(void) { LAST_FRAME_COMMANDS = recomphook_get_return_u32(); }
