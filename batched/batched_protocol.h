// The fast way of driving the flash: each flash operation one MPSSE command buffer in one USB
// write, page programming pipelined, reads streamed in the longest transfers, and a program run
// that erases and writes only the sectors and pages whose contents differ from the image. All its
// traffic, events and lines go through the flash::Link it is given; the frames are those of the
// part it is told to use (usePart), the model part's until then.
#pragma once

#include "channel_link.h"
#include "flash_protocol.h"
#include "kept_rewrites.h"
#include "link.h"
#include "phase_meter.h"
#include "sector_plan.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace batched {

class BatchedProtocol : public flash::Protocol {
  public:
    // link: to a channel already set up; its clock is taken as set-up left it.
    explicit BatchedProtocol(flash::Link& link);

    // Sets the SPI clock on the opened channel; INVALID_PARAMETER for a frequency not in
    // possibleClocks() (nothing sent then).
    int setClock(double megahertz);
    // MHz, highest first: 30, 15, 10, 7.5, 6, 3, 2, 1.5, 1.2, 1.
    static std::vector<double> possibleClocks();

    int readIdentification(std::uint8_t (&id)[flash::JEDEC_ID_LENGTH]) override;
    int readStatusRegister(std::uint8_t& status) override;
    int writeStatusRegister(std::uint8_t value) override;
    int readRegister(std::uint8_t opcode, std::uint8_t* out, std::uint32_t length) override;
    int writeRegister(std::uint8_t opcode, const std::uint8_t* bytes,
                      std::uint32_t length) override;
    int readSfdp(std::uint32_t address, std::uint8_t* out, std::uint32_t length) override;
    void usePart(const flash::Part& part, bool foundInFourByteMode) override;
    int resetFlash() override;
    int read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) override;
    int erase(std::uint32_t address, std::uint32_t length) override;
    int eraseChip() override;
    using flash::Protocol::program;
    using flash::Protocol::verify;
    // Reads the sectors the image touches first (with options.full only the bytes outside the
    // image): a sector already holding what it should is left alone, one needing only bits from
    // 1 to 0 is programmed without an erase, any other is erased, whole or in the subsectors
    // that need it, and programmed; bytes outside the image are programmed back as they were;
    // pages that would be all 0xFF after an erase are not programmed. Every sector written is read
    // back and compared, the bytes kept included. An erase that takes kept bytes is followed at
    // once by its pages, and a stop waits for them (options.kept hears of it).
    int program(const flash::Placement& image, const flash::ProgramOptions& options,
                flash::RunReport& report) override;
    int verify(const flash::Placement& image, flash::RunReport& report) override;

  private:
    // A buffer of frame's commands, answered at once.
    template <typename Frame> int query(Frame frame, std::uint8_t* answer);
    int readSpan(const flash::Span& span, std::uint8_t* out, flash::PhaseMeter& meter);
    int eraseSectors(const std::vector<flash::Span>& sectors, flash::RunReport& report,
                     flash::PhaseMeter& meter);
    int eraseSpan(const flash::AddressedCommand& command, const flash::Span& span);
    int eraseSpans(const std::vector<flash::Span>& spans, const flash::AddressedCommand& command,
                   std::uint32_t& count, flash::PhaseMeter& meter);
    int readSpans(const std::vector<flash::Span>& spans, std::uint8_t* out,
                  flash::PhaseMeter& meter);
    // Write enable, the erase frame, and a status read that shows the erase under way.
    template <typename Frame> int startErase(Frame frame, std::uint32_t address);
    // Runs body with the part taking four address bytes where it needs its mode for them, and
    // leaves the mode afterwards, also when body failed.
    template <typename Body> int inAddressMode(Body body);
    int changeAddressMode(std::uint8_t opcode);
    int programInMode(const flash::Placement& image, const flash::ProgramOptions& options,
                      flash::RunReport& report);
    int verifyInMode(const flash::Placement& image, flash::RunReport& report);
    int compareSpans(const std::uint8_t* image, std::uint8_t* readBack,
                     const std::vector<flash::Span>& spans, flash::RunReport& report,
                     flash::PhaseMeter& meter);
    bool withinFlash(std::uint64_t address, std::uint64_t length);
    // What the flash is to hold, indexed by flash address up to end: the image's bytes in its
    // extents, the rest left for the caller.
    int wantedContents(const flash::Placement& image, std::uint64_t end,
                       std::unique_ptr<std::uint8_t[]>& want);
    int startRun(const flash::Placement& image, std::uint64_t end, flash::RunReport& report,
                 std::unique_ptr<std::uint8_t[]>& flashCopy);

    // The erases and the programming of a program run, in the order orderRewrite gives.
    // programmed counts the sectors as the flash takes their pages.
    int rewrite(const flash::RewriteOrder& order, const std::uint8_t* want,
                flash::RunReport& report, KeptRewrites& keeping, flash::WrittenSectors& programmed);
    int rewriteKeeping(const std::uint8_t* want, flash::RunReport& report, KeptRewrites& keeping,
                       flash::WrittenSectors& programmed, flash::PhaseMeter& meter);

    ChannelLink link_;
};

} // namespace batched
