/* Silent race: replaces the game's audio thread with one that marks that it
 * ran (with its own value, where the game's thread writes 1) and ends at
 * once, so no sound is ever queued. */
#define KRVL_THREAD7_FLAG (*(volatile unsigned int*)0x8006AC2Cu)
#define SILENT_MARK 0x5113u

void audio_main(void* arg) {
    (void)arg;
    KRVL_THREAD7_FLAG = SILENT_MARK;
}
