import { containsBlockedTerm, getBlockedTermMessage } from './contentChecks';
import { checkPassword, PASSWORD_TOO_WEAK_MESSAGE } from './passwordPolicy';
import {
  type AgeRange,
  DISPLAY_NAME_MIN_LENGTH,
  isBlockedSignupEmailDomain,
  isWellFormedEmail,
  normalizeEmailInput,
  normalizeUsernameInput,
  USERNAME_MIN_LENGTH,
} from './signupRules';

export interface SignUpForm {
  identifier: string;
  password: string;
  confirmation: string;
  displayName: string;
  username: string;
  ageRange: AgeRange | null;
  marketingOptIn: boolean;
}

export interface AlertText {
  title: string;
  message: string;
}

/** The local checks of sign-up, in order; the first failing one is answered. */
export function validateSignUpForm(form: SignUpForm): AlertText | null {
  const email = normalizeEmailInput(form.identifier);
  const displayName = form.displayName.trim();
  const username = normalizeUsernameInput(form.username);
  if (!isWellFormedEmail(email)) {
    return { title: 'Email required', message: 'Enter a valid email address to create your account.' };
  }
  if (isBlockedSignupEmailDomain(email)) {
    return { title: 'Email unavailable', message: 'Use a permanent email address to create your account.' };
  }
  if (!checkPassword(form.password).valid) {
    return { title: 'Password too weak', message: PASSWORD_TOO_WEAK_MESSAGE };
  }
  if (form.confirmation !== form.password) {
    return { title: 'Passwords do not match', message: 'Re-enter your password confirmation and try again.' };
  }
  if (displayName.length < DISPLAY_NAME_MIN_LENGTH) {
    return { title: 'Display name needed', message: 'Add the name people should see in chats and feeds.' };
  }
  if (username.length < USERNAME_MIN_LENGTH) {
    return { title: 'Username needed', message: 'Choose a username with at least 3 characters.' };
  }
  if (containsBlockedTerm(username)) {
    return { title: 'Username unavailable', message: getBlockedTermMessage('Username') };
  }
  if (containsBlockedTerm(displayName)) {
    return { title: 'Display name unavailable', message: getBlockedTermMessage('Display name') };
  }
  if (!form.ageRange) {
    return { title: 'Age range required', message: 'Pick your age range so we can apply the right defaults.' };
  }
  if (form.ageRange === 'under_13') {
    return { title: 'Account unavailable', message: 'Halvane currently requires users to be at least 13 years old.' };
  }
  return null;
}

/** Whether "Create account" is enabled (busy aside). */
export function canSubmitSignUp(form: SignUpForm): boolean {
  const email = normalizeEmailInput(form.identifier);
  return (
    isWellFormedEmail(email) &&
    checkPassword(form.password).valid &&
    form.confirmation === form.password &&
    form.displayName.trim().length >= DISPLAY_NAME_MIN_LENGTH &&
    normalizeUsernameInput(form.username).length >= USERNAME_MIN_LENGTH &&
    form.ageRange != null &&
    form.ageRange !== 'under_13'
  );
}

/** Whether "Sign in" is enabled (busy aside). */
export function canSubmitSignIn(identifier: string, password: string): boolean {
  return identifier.trim().length > 0 && password.length > 0;
}
