// Entry of static/vendor/zxcvbn.js: the password-strength estimator as the global
// `zxcvbn(password, userInputs)`.
import zxcvbn from 'zxcvbn';

globalThis.zxcvbn = zxcvbn;
