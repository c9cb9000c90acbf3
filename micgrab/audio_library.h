#pragma once

// Call before the first call into OpenAL. Loads, ahead of OpenAL, the system libraries whose
// loading leaves an error behind although they loaded, so that OpenAL, which judges its back
// ends' libraries by that error, does not refuse one that loaded well; and silences the ALSA
// library's own messages, which would otherwise come before micgrab's line where there is no
// sound server.
void prepareAudioLibrary();
