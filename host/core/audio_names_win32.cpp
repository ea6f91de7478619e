// What the audio output is called in the program's lines: waveOut.
#include "host/audio_backend.hpp"

const char* audio_device_name() { return "Win32 waveOut device"; }
const char* audio_backend_name() { return "Win32 waveOut backend"; }
const char* audio_worker_thread_name() { return "KRVL Win32 Audio Worker"; }
