/* Reads one of the mod's options through the runtime's export. */
unsigned int recomp_get_config_u32(const char* option_id);
unsigned int nowhere_fn(void);

#define RESULT (*(volatile unsigned int*)0x80300000u)

void read_option(void) { RESULT = recomp_get_config_u32("level"); }

void call_nowhere(void) { RESULT = nowhere_fn(); }
