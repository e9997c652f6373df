@ System resets requested through AIRCR: each start from the reset vector counts itself in
@ `boots`, which RAM keeps through a reset, and records what the reset left. The word at
@ `scenario`, written before the run, chooses when to request the next reset; `finish` masks
@ interrupts and spins.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ SYST_CSR, 0xE000E010
    .equ SYST_RVR, 0xE000E014
    .equ AIRCR, 0xE000ED0C
    .equ AIRCR_SYSRESETREQ, 0x05FA0004   @ VECTKEY and SYSRESETREQ
    .equ AIRCR_WITHOUT_KEY, 0x00000004
    .equ COUNTFLAG, 1 << 16
    .equ TICKS_150MS, 150000 - 1         @ SysTick on HCLK/8: 1 MHz from the 8 MHz HSI

    .include "functions.inc"

    .section .vectors, "a", %progbits
    .word 0x20002000
    .word Reset_Handler

    .section .bss
    .align 2
    .global scenario, boots, record
scenario: .space 4
boots: .space 4
@ At the start of the latest boot: [0] SysTick's CTRL, [1] PRIMASK, [2] SP.
record: .space 12

    .text
function Reset_Handler
    ldr r4, =record
    ldr r0, =SYST_CSR
    ldr r1, [r0]
    str r1, [r4, #0]
    mrs r1, primask
    str r1, [r4, #4]
    mov r1, sp
    str r1, [r4, #8]
    ldr r0, =boots
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    @ Left behind for the next boot to find reset: the tick running, interrupts masked.
    ldr r0, =SYST_CSR
    movs r2, #1
    str r2, [r0]
    cpsid i
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq reset_once
    cmp r0, #2
    beq request_reset       @ for ever
    cmp r0, #3
    beq reset_without_key
    cmp r0, #4
    beq reset_every_150ms
    b finish

reset_once:
    cmp r1, #2
    bhs finish
    b request_reset

reset_without_key:
    ldr r0, =AIRCR
    ldr r1, =AIRCR_WITHOUT_KEY
    str r1, [r0]
    dsb
    b finish

reset_every_150ms:
    ldr r0, =SYST_CSR
    ldr r1, =TICKS_150MS
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #1
    str r1, [r0]
1:  ldr r1, [r0]
    tst r1, #COUNTFLAG
    beq 1b
    b request_reset
    .size Reset_Handler, . - Reset_Handler

@ As CMSIS's NVIC_SystemReset: the request, then nothing until the reset takes the core.
function request_reset
    ldr r0, =AIRCR
    ldr r1, =AIRCR_SYSRESETREQ
    dsb
    str r1, [r0]
    dsb
1:  b 1b
    .size request_reset, . - request_reset

function finish
    cpsid i
1:  b 1b
    .size finish, . - finish
