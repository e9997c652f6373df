@ A known path for the coverage records: a loop counted down across many time slices, a branch
@ never taken, a compare-and-branch always taken, code never reached, and a stop in WFI with
@ nothing to wake it. The lines the tests look for carry a comment naming them.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .include "functions.inc"

    .equ ROUNDS, 20000

    .section .vectors, "a", %progbits
    .word 0x20002000
    .word Reset_Handler

    .text
function Reset_Handler
    ldr r0, =ROUNDS             @ start
count_down:
    subs r0, r0, #1             @ loop body
    bne count_down              @ loop branch
    cmp r0, #0                  @ after loop
    bne never                   @ never-taken branch
    cbz r0, finish              @ always-taken branch
never:
    movs r1, #1                 @ never reached
    cmp r1, #0                  @ never reached
    beq.w finish                @ unreached branch
finish:
    cpsid i                     @ finish
    wfi                         @ stop
    .pool
