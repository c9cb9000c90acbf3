#pragma once

// Call before the first call into OpenAL. Loads, ahead of OpenAL, the system libraries whose
// loading leaves an error behind although they loaded, so that OpenAL, which judges its back
// ends' libraries by that error, does not refuse one that loaded well.
void prepareAudioLibrary();
