/* Needs Absent: its audio thread calls into an optional dependency that is
 * not installed, which ends the game with a message. */
void absent_fn(void);

void audio_main(void* arg) {
    (void)arg;
    absent_fn();
}
