/* ARM two-level page tables as the modules walk them: a first-level entry
 * per megabyte pointing at a table of 256 page entries. In the shim the
 * tables of the one process are built by the test (kshim_map_user_page). */
#ifndef KSHIM_ASM_PGTABLE_H
#define KSHIM_ASM_PGTABLE_H

#include "../linux/types.h"

typedef unsigned long pgprot_t;
typedef unsigned long pgd_t; /* address of the second-level table, 0 when none */
typedef unsigned long pmd_t;
typedef unsigned long pte_t;

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PGDIR_SHIFT 20
#define PTRS_PER_PTE 256

#define L_PTE_PRESENT (1 << 0)
#define L_PTE_BUFFERABLE (1 << 2)
#define L_PTE_CACHEABLE (1 << 3)

#define __pgprot(x) (x)
#define pgprot_val(x) (x)
#define pte_val(x) (x)
#define pgd_none(pgd) ((pgd) == 0)
#define pte_present(pte) ((pte)&L_PTE_PRESENT)

struct mm_struct {
    pgd_t *pgd;
};

#define pgd_offset(mm, addr) ((mm)->pgd + ((unsigned long)(addr) >> PGDIR_SHIFT))
#define pmd_offset(pgd, addr) ((pmd_t *)(pgd))
#define pte_offset_map(pmd, addr)                                                                  \
    ((pte_t *)*(pmd) + (((unsigned long)(addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)))
#define pte_unmap(pte) ((void)(pte))

#ifdef __cplusplus
extern "C" {
#endif

extern pgprot_t pgprot_kernel;

#ifdef __cplusplus
}
#endif

#endif
