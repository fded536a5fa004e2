// The o200k_base rank blob, embedded as read-only data. VELTRA_O200K_BLOB is the path of the
// converted table (cmake/modules/tokenizer.cmake builds it and defines the macro for this file).
#ifndef VELTRA_O200K_BLOB
#error "VELTRA_O200K_BLOB must name the converted rank table (see cmake/modules/tokenizer.cmake)"
#endif

__asm__(
    ".pushsection .rodata.veltra_o200k,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl veltra_o200k_ranks\n"
    "veltra_o200k_ranks:\n"
    ".incbin \"" VELTRA_O200K_BLOB "\"\n"
    ".globl veltra_o200k_ranks_end\n"
    "veltra_o200k_ranks_end:\n"
    ".popsection\n");
