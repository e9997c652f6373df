@ Call paths with known stack frames for the stack bound: every way the code moves the stack
@ pointer or leaves a function that the walk of linked code must follow. The comments give each
@ function's frame and the bytes it holds at its calls. Built with RECURSIVE, a callback calls
@ back into its dispatcher; with VARIABLE_FRAME, the tick handler sizes its frame at run time.
    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb

    .macro function name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm

    .section .vectors, "a", %progbits
    .word 0x20001000
    .word Reset_Handler
    .word 0                     @ NMI: no handler
    .word HardFault_Handler
    .rept 11
    .word 0                     @ 4 to 14
    .endr
    .word SysTick_Handler       @ 15

    .text
function Reset_Handler          @ a new stack from here: 0
    ldr sp, =0x20001000
    bl run_hooks
    bl deepest
    b .
    .ltorg

function HardFault_Handler      @ 0
    b .

function SysTick_Handler        @ 8, holding 8 at its call of leaf
    push {r4, lr}
#ifdef VARIABLE_FRAME
    sub sp, sp, r0
#endif
    bl leaf
    pop {r4, pc}

function leaf                   @ 0
    bx lr

function halt                   @ never returns
    cpsid i
    b .

function run_hooks              @ 8
    push {r4, lr}
    ldr r3, =missing_hook       @ a weak hook nothing defines: 0, so never called
    cbz r3, 1f
    blx r3
1:  ldr r3, =leaf               @ a function reached through a register loaded with its address
    blx r3
    pop {r4, pc}
    .weak missing_hook
    .ltorg

function deepest                @ 36, holding 36 at its calls
    push {r4-r7, lr}
    cmp r0, #0
    it eq
    popeq {r4-r7, pc}           @ a return under a condition
    sub sp, #16
    bl dispatch
    bl wide_frame
    add sp, #16
    pop {r4-r7, pc}

function dispatch               @ 8, holding 8 at the call through the callback table
    push {r3, lr}
    cmp r0, #2
    bhi 4f
    tbb [pc, r0]
1:  .byte (2f - 1b) / 2
    .byte (3f - 1b) / 2
    .byte (5f - 1b) / 2
    .balign 2
2:  ldr r3, =callbacks
    ldr r3, [r3, r1, lsl #2]
    blx r3
    pop {r3, pc}
3:  pop {r3, lr}
    b.w leaf                    @ a tail call with nothing held
5:  bl halt                     @ what follows is never run
    .short 0x4685               @ mov sp, r0, were it read as code
4:  pop {r3, pc}
    .ltorg

function wide_frame             @ 4 + 256 + 44 = 304
    push {lr}
    sub.w sp, sp, #256
    subw sp, sp, #44
    addw sp, sp, #300
    pop {pc}

function callback_small         @ 8
    push {r7, lr}
#ifdef RECURSIVE
    bl dispatch
#endif
    pop {r7, pc}

function callback_big           @ 36 + 16 = 52, and the floating-point unit in use
    push {r4-r11, lr}
    vpush {d8-d9}
    vpop {d8-d9}
    pop {r4-r11, pc}

    .section .rodata
callbacks:
    .word callback_small
    .word callback_big
