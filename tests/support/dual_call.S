# int64_t vn_test_dual_call(fn, a0, a1, a2, a3)   (System V entry)
#   rdi = fn, rsi = a0, rdx = a1, rcx = a2, r8 = a3
# Calls fn with the Windows x64 convention, every argument in both registers
# of its position, as compiled programs do.
        .text
        .globl  vn_test_dual_call
        .type   vn_test_dual_call, @function
vn_test_dual_call:
        .cfi_startproc
        pushq   %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        movq    %rdi, %rax          # fn
        movq    %r8, %r9            # a3
        movq    %rcx, %r8           # a2
        movq    %rsi, %rcx          # a0; a1 is already in rdx
        # Shadow area of 32 bytes, stack 16-byte aligned at the call.
        subq    $32, %rsp
        andq    $-16, %rsp
        movq    %rcx, %xmm0
        movq    %rdx, %xmm1
        movq    %r8, %xmm2
        movq    %r9, %xmm3
        call    *%rax
        movq    %rbp, %rsp
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size   vn_test_dual_call, .-vn_test_dual_call
        .section .note.GNU-stack,"",@progbits
