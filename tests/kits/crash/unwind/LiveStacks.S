# Frames whose call-frame information the compiler would not write: the state
# stack, expressions given as raw bytes, an outermost frame and a leaf
# without any CFI. Each but the leaf calls unwind_chain_next(chain) in %rdi.

        .text

        .globl  live_remember
        .type   live_remember, @function
live_remember:
        .cfi_startproc
        push    %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbx, 0
        mov     %rdi, %rbx
        test    %rdi, %rdi
        jnz     1f
        .cfi_remember_state
        pop     %rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore %rbx
        ret
1:
        .cfi_restore_state
        sub     $16, %rsp
        .cfi_adjust_cfa_offset 16
        mov     %rbx, %rdi
        call    unwind_chain_next
        add     $16, %rsp
        .cfi_adjust_cfa_offset -16
        pop     %rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore %rbx
        ret
        .cfi_endproc
        .size   live_remember, .-live_remember

        .globl  live_escape
        .type   live_escape, @function
live_escape:
        .cfi_startproc
        push    %rbp
        .cfi_adjust_cfa_offset 8
        mov     %rsp, %rbp
        # DW_CFA_def_cfa_expression { DW_OP_breg6 16 }
        .cfi_escape 0x0f, 0x02, 0x76, 0x10
        # DW_CFA_expression rbp { DW_OP_breg6 0 }
        .cfi_escape 0x10, 0x06, 0x02, 0x76, 0x00
        # DW_CFA_val_expression rbx { DW_OP_breg3 0 }: rbx is unchanged
        .cfi_escape 0x16, 0x03, 0x02, 0x73, 0x00
        sub     $40, %rsp
        and     $-16, %rsp
        call    unwind_chain_next
        mov     %rbp, %rsp
        pop     %rbp
        .cfi_def_cfa %rsp, 8
        .cfi_same_value %rbp
        ret
        .cfi_endproc
        .size   live_escape, .-live_escape

        .globl  live_outermost
        .type   live_outermost, @function
live_outermost:
        .cfi_startproc
        .cfi_undefined %rip
        sub     $8, %rsp
        .cfi_adjust_cfa_offset 8
        call    unwind_chain_next
        add     $8, %rsp
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   live_outermost, .-live_outermost

        # No CFI at all, and no frame: signals its own thread with SIGUSR1.
        .globl  live_leaf_signal
        .type   live_leaf_signal, @function
live_leaf_signal:
        mov     $39, %eax       # getpid
        syscall
        mov     %eax, %r8d
        mov     $186, %eax      # gettid
        syscall
        mov     %eax, %esi
        mov     %r8d, %edi
        mov     $10, %edx       # SIGUSR1
        mov     $234, %eax      # tgkill
        syscall
        ret
        .size   live_leaf_signal, .-live_leaf_signal

        .section .note.GNU-stack,"",@progbits
