/* Lap events: hooks the frame builder on entry, counts the frames, raises
 * its event "frame_started" for each and exports the count. */
void frame_started(void);

static unsigned int frames;

unsigned int lap_frames(void) { return frames; }

void on_frame(void) {
    frames = frames + 1;
    frame_started();
}
