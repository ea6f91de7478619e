/* The corpus compiled for the host, the reference of the live corpus test
 * (names the C library also has are renamed). */
#define memcpy corpus_memcpy
#define memset corpus_memset
#define fsqrt corpus_fsqrt /* the C library has an fsqrt of its own */
#include "corpus/corpus.c"
