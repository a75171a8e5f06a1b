// The simulated I2C bus's log, as the sensor tests read it back.
#pragma once

#include <cam_test/root.h>

#include <sstream>
#include <string>
#include <vector>

namespace regvisor_test
{

/* The register writes of bus 0's log under root that carry one register
 * and value_bytes of value, in order, as "rr=vv..": "write 0x90 [34 00 0d]"
 * is "34=000d" with two value bytes. Reads, NAKed transfers and writes of
 * another length are left out; so are writes to any device but address
 * ("0xe2") when one is given. */
inline std::vector<std::string> bus_writes(const cam_test::TempRoot &root, size_t value_bytes,
                                           const std::string &address = "")
{
    const std::string lead = address.empty() ? "write " : "write " + address + " ";
    std::vector<std::string> out;
    std::istringstream log(cam_test::read_file(root.path("/sim/i2c-0.log")));
    for (std::string line; std::getline(log, line);) {
        size_t open = line.find('['), close = line.find(']');
        if (line.rfind(lead, 0) != 0 || open == std::string::npos || close != line.size() - 1)
            continue;
        std::istringstream bytes(line.substr(open + 1, close - open - 1));
        std::vector<std::string> b;
        for (std::string x; bytes >> x;)
            b.push_back(x);
        if (b.size() != 1 + value_bytes)
            continue;
        std::string w = b[0] + "=";
        for (size_t i = 1; i < b.size(); i++)
            w += b[i];
        out.push_back(w);
    }
    return out;
}

/* Every write line of bus 0's log under root, as logged. */
inline std::vector<std::string> bus_write_lines(const cam_test::TempRoot &root)
{
    std::vector<std::string> out;
    std::istringstream log(cam_test::read_file(root.path("/sim/i2c-0.log")));
    for (std::string line; std::getline(log, line);)
        if (line.rfind("write ", 0) == 0)
            out.push_back(line);
    return out;
}

} // namespace regvisor_test
