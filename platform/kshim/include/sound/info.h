/* ALSA's /proc entries under a card: text entries with read and write
 * callbacks working on a text buffer. */
#ifndef KSHIM_SOUND_INFO_H
#define KSHIM_SOUND_INFO_H

#include "../linux/types.h"
#include "core.h"

struct snd_info_buffer {
    char *buffer;      /* the text */
    unsigned int curr; /* read or write position */
    unsigned int size; /* room */
    unsigned int len;  /* bytes held */
    int stop;
    int error;
};
typedef struct snd_info_buffer snd_info_buffer_t;

struct snd_info_entry;
typedef struct snd_info_entry snd_info_entry_t;

struct snd_info_entry_text {
    unsigned int read_size;
    unsigned int write_size;
    void (*read)(struct snd_info_entry *entry, struct snd_info_buffer *buffer);
    void (*write)(struct snd_info_entry *entry, struct snd_info_buffer *buffer);
};

struct snd_info_entry {
    const char *name;
    mode_t mode;
    union {
        struct snd_info_entry_text text;
    } c;
    struct snd_info_entry *parent;
    struct snd_card *card;
    void *private_data;
    struct proc_dir_entry *p; /* set while registered */
};

#ifdef __cplusplus
extern "C" {
#endif

/* parent NULL: directly under the card's directory. */
struct snd_info_entry *snd_info_create_card_entry(struct snd_card *card, const char *name,
                                                  struct snd_info_entry *parent);
void snd_info_free_entry(struct snd_info_entry *entry);
int snd_info_register(struct snd_info_entry *entry);
/* Removes a registered entry and frees it. */
int snd_info_unregister(struct snd_info_entry *entry);
/* The next line of a write buffer, cut to len - 1 characters; 1 at the end. */
int snd_info_get_line(struct snd_info_buffer *buffer, char *line, int len);
int snd_iprintf(struct snd_info_buffer *buffer, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
