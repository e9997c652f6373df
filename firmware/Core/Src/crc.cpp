// The CRC unit: one handle, configured once for the reflected CRC-32 of IEEE 802.3.
#include "crc.h"

// A global symbol through link-time optimisation, for a debugger to find by name.
[[gnu::externally_visible]] CRC_HandleTypeDef hcrc;

extern "C" {

void MX_CRC_Init() {
    hcrc.Instance = CRC;
    hcrc.Init.DefaultPolynomialUse = DEFAULT_POLYNOMIAL_ENABLE;  // 0x04C11DB7, 32 bits
    hcrc.Init.DefaultInitValueUse = DEFAULT_INIT_VALUE_ENABLE;   // 0xFFFFFFFF
    hcrc.Init.InputDataInversionMode = CRC_INPUTDATA_INVERSION_BYTE;
    hcrc.Init.OutputDataInversionMode = CRC_OUTPUTDATA_INVERSION_ENABLE;
    hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
    if (HAL_CRC_Init(&hcrc) != HAL_OK) {
        Error_Handler();
    }
}

void HAL_CRC_MspInit(CRC_HandleTypeDef* crcHandle) {
    if (crcHandle->Instance == CRC) {
        __HAL_RCC_CRC_CLK_ENABLE();
    }
}
}
