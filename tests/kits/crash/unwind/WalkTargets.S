# Two functions back to back: the first ends with its frame still pushed
# (a call that does not return), the second begins right after it.

        .text
        .globl  walk_pushed_end
        .type   walk_pushed_end, @function
walk_pushed_end:
        .cfi_startproc
        push    %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbx, 0
        ud2
        .cfi_endproc
        .size   walk_pushed_end, .-walk_pushed_end

        .globl  walk_first_byte
        .type   walk_first_byte, @function
walk_first_byte:
        .cfi_startproc
        ret
        .cfi_endproc
        .size   walk_first_byte, .-walk_first_byte

        .section .note.GNU-stack,"",@progbits
