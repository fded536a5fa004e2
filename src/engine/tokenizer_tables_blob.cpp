// The tokenizer's tables, embedded as read-only data: the o200k_base ranks and the character
// classes of the pre-tokenisation pattern. cmake/modules/tokenizer.cmake converts them at build
// time and defines VELTRA_O200K_BLOB and VELTRA_UCLASS_BLOB (their paths) for this file.
#if !defined(VELTRA_O200K_BLOB) || !defined(VELTRA_UCLASS_BLOB)
#error "the tokenizer table paths must be defined (see cmake/modules/tokenizer.cmake)"
#endif

__asm__(
    ".pushsection .rodata.veltra_tokenizer,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl veltra_o200k_ranks\n"
    "veltra_o200k_ranks:\n"
    ".incbin \"" VELTRA_O200K_BLOB
    "\"\n"
    ".globl veltra_o200k_ranks_end\n"
    "veltra_o200k_ranks_end:\n"
    ".balign 16\n"
    ".globl veltra_unicode_classes\n"
    "veltra_unicode_classes:\n"
    ".incbin \"" VELTRA_UCLASS_BLOB
    "\"\n"
    ".globl veltra_unicode_classes_end\n"
    "veltra_unicode_classes_end:\n"
    ".popsection\n");
