// The vn_native_vl_ exports: one stub per backend entry, made from the list
// in gpu_entries.h.
//
// A stub must hand every argument on exactly as received (registers, stack
// arguments, floating-point values), whatever the entry takes, so it never
// looks at them: it parks the four argument registers (integer and vector),
// asks vn_vlgpu_entry for the entry, restores them and jumps there, leaving
// the caller's frame, and with it any stack arguments, as it found it.
// Without an entry it returns the failure value vn_vlgpu_entry chose.
// vn_vlgpu_entry is ms_abi, so it keeps RSI, RDI and XMM6-15 for the caller.
#define VN_GPU_LOUD 0
#define VN_GPU_QUIET_ZERO 1
#define VN_GPU_QUIET_UNHANDLED 2

        .intel_syntax noprefix
        .text

.macro VN_FORWARDER name, failure
        .globl vn_native_vl_\name
        .type vn_native_vl_\name, @function
        .p2align 4
vn_native_vl_\name:
        .cfi_startproc
        mov [rsp + 8], rcx              // the caller's shadow area holds the integer registers
        mov [rsp + 16], rdx
        mov [rsp + 24], r8
        mov [rsp + 32], r9
        sub rsp, 104                    // 32 shadow + 4 x 16 vector + 8 failure value; aligned
        .cfi_adjust_cfa_offset 104
        movaps [rsp + 32], xmm0
        movaps [rsp + 48], xmm1
        movaps [rsp + 64], xmm2
        movaps [rsp + 80], xmm3
        lea rcx, [rip + .Lname_\name]
        mov edx, \failure
        lea r8, [rsp + 96]
        call vn_vlgpu_entry
        test rax, rax
        jz 1f
        movaps xmm0, [rsp + 32]
        movaps xmm1, [rsp + 48]
        movaps xmm2, [rsp + 64]
        movaps xmm3, [rsp + 80]
        add rsp, 104
        .cfi_adjust_cfa_offset -104
        mov rcx, [rsp + 8]
        mov rdx, [rsp + 16]
        mov r8, [rsp + 24]
        mov r9, [rsp + 32]
        jmp rax
1:
        .cfi_adjust_cfa_offset 104
        mov rax, [rsp + 96]
        add rsp, 104
        .cfi_adjust_cfa_offset -104
        ret
        .cfi_endproc
        .size vn_native_vl_\name, . - vn_native_vl_\name

        .section .rodata.str1.1, "aMS", @progbits, 1
.Lname_\name:
        .asciz "vl_\name"
        .text
.endm

#define VN_GPU_ENTRY(name, failure, result, params) VN_FORWARDER name, failure;
#include "tensor/gpu_entries.h"

        .section .note.GNU-stack, "", @progbits
