/* Memory barriers of the kernel. The shim's are real fences; a test can also
 * run code at each write barrier, which is where a module has published one
 * store before the next (kshim_on_wmb), so the moment between the two can
 * be reached deterministically. */
#ifndef KSHIM_ASM_SYSTEM_H
#define KSHIM_ASM_SYSTEM_H

#ifdef __cplusplus
extern "C" {
#endif

void smp_mb(void);
void smp_rmb(void);
void smp_wmb(void);

#ifdef __cplusplus
}
#endif

#endif
