# Context switch of fibers (System V x86-64).
#
# vnp_fiber_swap(void **save_sp, void *next_sp): pushes the callee-saved
# registers and the floating-point control state on the running stack, stores
# the stack pointer through save_sp, loads next_sp and pops the same frame
# from there.  A new fiber's stack is prepared so that the pops land in
# vnp_fiber_boot with r12 = the fiber record and r13 = the C start routine.

        .text
        .globl  vnp_fiber_swap
        .hidden vnp_fiber_swap
        .type   vnp_fiber_swap, @function
vnp_fiber_swap:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   vnp_fiber_swap, .-vnp_fiber_swap

        .globl  vnp_fiber_boot
        .hidden vnp_fiber_boot
        .type   vnp_fiber_boot, @function
vnp_fiber_boot:
        .cfi_startproc
        .cfi_undefined rip
        xorl    %ebp, %ebp
        andq    $-16, %rsp
        movq    %r12, %rdi
        callq   *%r13
        ud2
        .cfi_endproc
        .size   vnp_fiber_boot, .-vnp_fiber_boot

        .section .note.GNU-stack,"",@progbits
