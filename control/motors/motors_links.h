#pragma once

// What the motors read from a library that is not part of every build: the barometers'
// air density ratio. The vehicle installs an implementation (NV_Motors::set_links); until
// then the air counts as standard.
class NV_Motors_Links {
public:
    // 1/EAS2TAS² of the barometers, 1 when not known.
    virtual float air_density_ratio() { return 1.0f; }

protected:
    ~NV_Motors_Links() = default;
};
