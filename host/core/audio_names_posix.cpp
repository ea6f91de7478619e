// What the audio output is called in the program's lines: an SDL2 device.
#include "host/audio_backend.hpp"

const char* audio_device_name() { return "SDL audio device"; }
const char* audio_backend_name() { return "SDL audio backend"; }
// Linux keeps the first 15 characters of a thread name.
const char* audio_worker_thread_name() { return "KRVL SDL Audio Worker"; }
