// The flash protocol of the dialog: the engine's own phases and flash commands, so that a program
// run sends, byte for byte, what Program Flash sends (a chip-select pulse before each of erase,
// program and verify). Unlike the dialog's sequence it stops at the first phase that fails.
#pragma once

#include "flash_protocol.h"
#include "morvatConfig.h"

class DialogProtocol : public flash::Protocol {
  public:
    // engine: its channel already set up.
    explicit DialogProtocol(morvatConfig& engine) : engine(engine) {}

    int readIdentification(std::uint8_t (&id)[flash::JEDEC_ID_LENGTH]) override;
    int readStatusRegister(std::uint8_t& status) override;
    int writeStatusRegister(std::uint8_t value) override;
    // The status register's read and write only: the dialog sends no other register command.
    int readRegister(std::uint8_t opcode, std::uint8_t* out, std::uint32_t length) override;
    int writeRegister(std::uint8_t opcode, const std::uint8_t* bytes,
                      std::uint32_t length) override;
    int readSfdp(std::uint32_t address, std::uint8_t* out, std::uint32_t length) override;
    // The dialog knows the model part's geometry and no other.
    void usePart(const flash::Part&, bool) override {}
    int resetFlash() override;
    int read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) override;
    int erase(std::uint32_t address, std::uint32_t length) override;
    int eraseChip() override;
    using flash::Protocol::program;
    using flash::Protocol::verify;
    // Runs on the engine's image block: image is copied there unless it already is that block.
    // Every sector the image touches is erased and every page written, whatever the options. The
    // dialog writes from address 0 only: any other placement is FT_NOT_SUPPORTED.
    int program(const flash::Placement& image, const flash::ProgramOptions& options,
                flash::RunReport& report) override;
    int verify(const flash::Placement& image, flash::RunReport& report) override;

    // Whether program takes this placement.
    static bool takes(const flash::Placement& image);

  private:
    int readBack(std::uint32_t address, std::uint8_t* out, std::uint32_t length);
    int compare(const flash::Placement& image, flash::RunReport& report);
    int placeImage(const std::uint8_t* image, std::uint32_t length);

    morvatConfig& engine;
};
