@ Exception entry and return on the simulated core: each scenario, chosen by the word at
@ `scenario` before the run, leaves what it saw in `record` and ends in `finish`, which
@ masks interrupts and spins.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ NVIC_ISER0, 0xE000E100
    .equ NVIC_ISPR0, 0xE000E200
    .equ SYST_CSR, 0xE000E010
    .equ SHPR3, 0xE000ED20
    .equ VTOR, 0xE000ED08

    .include "functions.inc"

    @ The stack's top and the bytes reserved below it, named as a linker script names them,
    @ so that the simulator measures how deep the stack goes.
    .global _estack, _Min_Stack_Size
    .equ _estack, 0x20002000
    .equ _Min_Stack_Size, 0x400

    @ Leaves IPSR and LR, as the handler starts with them, in record[0] and record[1].
    .macro record_entry
    ldr r0, =record
    mrs r1, ipsr
    str r1, [r0, #0]
    str lr, [r0, #4]
    .endm

    .section .vectors, "a", %progbits
    .word _estack
    .word Reset_Handler
    .word Default_Handler      @ NMI
    .word HardFault_Handler
    .rept 7
    .word Default_Handler      @ 4 to 10
    .endr
    .word SVC_Handler          @ 11
    .rept 3
    .word Default_Handler      @ 12 to 14
    .endr
    .word SysTick_Handler      @ 15
    .rept 5
    .word Default_Handler      @ IRQ 0 to 4
    .endr
    .word Irq5_Handler         @ IRQ 5
    .rept 76
    .word Default_Handler      @ IRQ 6 to 81
    .endr

    .section .bss
    .align 3
    .global scenario, ticks, exc_return, record
scenario: .space 4
ticks: .space 4
exc_return: .space 4
@ [0] IPSR in the handler, [1] its LR, [2] its SP, [3..10] the stacked frame,
@ [11..15] r0-r3 and r12 after the return, [16] SP before, [17] SP after,
@ [18] ticks while masked, [19] ticks at the end, [20] 0xD0E when finished.
record: .space 128

    .text
function Reset_Handler
    ldr r4, =record
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq frame_test
    cmp r0, #2
    beq misaligned_test
    cmp r0, #3
    beq systick_test
    cmp r0, #4
    beq undefined_test
    cmp r0, #5
    beq unmapped_test
    cmp r0, #6
    beq default_test
    cmp r0, #7
    beq svc_test
    cmp r0, #8
    beq wfi_test
    cmp r0, #10
    beq stack_in_flash_test
    cmp r0, #11
    beq vectors_nowhere_test
    cmp r0, #9
    beq undefined_test      @ HardFault_Handler faults again in this scenario
    cmp r0, #12
    beq undefined_test      @ HardFault_Handler returns to the fault in this one
    cmp r0, #13
    beq svc_test            @ SVC_Handler returns through `exc_return` in this one
    b finish

misaligned_test:
    sub sp, sp, #4
frame_test:
    mov r5, sp
    str r5, [r4, #64]
    ldr r6, =NVIC_ISER0
    movs r7, #(1 << 5)
    str r7, [r6]
    ldr r6, =NVIC_ISPR0
    ldr r0, =0x10101010
    ldr r1, =0x21212121
    ldr r2, =0x32323232
    ldr r3, =0x43434343
    ldr r12, =0x5C5C5C5C
    ldr lr, =0x0E0E0E0F
    str r7, [r6]
    b pend_returns
function pend_returns
    str r0, [r4, #44]
    str r1, [r4, #48]
    str r2, [r4, #52]
    str r3, [r4, #56]
    str r12, [r4, #60]
    mov r5, sp
    str r5, [r4, #68]
    b finish
    .size pend_returns, . - pend_returns

systick_test:
    cpsid i
    ldr r0, =SHPR3
    ldr r1, =0xF0000000
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #99
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
    ldr r1, =1000
1:  subs r1, #1
    bne 1b
    ldr r2, =ticks
    ldr r3, [r2]
    str r3, [r4, #72]
    cpsie i
2:  ldr r3, [r2]
    cmp r3, #3
    blo 2b
    str r3, [r4, #76]
    b finish

undefined_test:
    .global udf_here
udf_here:
    udf #0
    b finish

unmapped_test:
    ldr r0, =0x30000000
    ldr r1, [r0]
    b finish

default_test:
    ldr r6, =NVIC_ISER0
    movs r7, #(1 << 3)
    str r7, [r6]
    ldr r6, =NVIC_ISPR0
    str r7, [r6]
    b finish

@ The exception frame would go to flash, which takes no stores.
stack_in_flash_test:
    ldr r0, =0x08001000
    mov sp, r0
    .global udf_on_flash_stack
udf_on_flash_stack:
    udf #0
    b finish

@ The vector table moved where there is no memory.
vectors_nowhere_test:
    ldr r0, =VTOR
    ldr r1, =0x30000000
    str r1, [r0]
    svc #0
    .global after_lost_svc
after_lost_svc:
    b finish

svc_test:
    svc #0
    .global after_svc
after_svc:
    b finish

wfi_test:
    ldr r0, =SYST_CSR
    ldr r1, =999
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    wfi
    ldr r2, =ticks
    ldr r3, [r2]
    str r3, [r4, #76]
    b finish
    .size Reset_Handler, . - Reset_Handler

function finish
    ldr r0, =0xD0E
    str r0, [r4, #80]
    cpsid i
    b .
    .size finish, . - finish

function Irq5_Handler
    record_entry
    mov r1, sp
    str r1, [r0, #8]
    movs r2, #0
1:  ldr r3, [r1, r2]
    add r12, r0, r2
    str r3, [r12, #12]
    adds r2, #4
    cmp r2, #32
    bne 1b
    @ Clobber what the frame must bring back.
    movs r0, #0
    movs r1, #0
    movs r2, #0
    movs r3, #0
    mov r12, r0
    bx lr
    .size Irq5_Handler, . - Irq5_Handler

function SVC_Handler
    record_entry
    ldr r1, [sp, #24]
    str r1, [r0, #36]
    ldr r1, =scenario
    ldr r1, [r1]
    cmp r1, #13
    bne 1f
    ldr r1, =exc_return
    ldr lr, [r1]
1:  bx lr
    .size SVC_Handler, . - SVC_Handler

function SysTick_Handler
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
    .size SysTick_Handler, . - SysTick_Handler

function HardFault_Handler
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #12
    bne 1f
    bx lr
1:  cmp r0, #9
    bne 2f
    .global udf_in_hard_fault
udf_in_hard_fault:
    udf #1
2:  b .
    .size HardFault_Handler, . - HardFault_Handler

function Default_Handler
    b .
    .size Default_Handler, . - Default_Handler
