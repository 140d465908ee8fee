import { type KeyboardEvent, useId, useState } from 'react';
import { styles } from './authStyles';

interface TextFieldProps {
  label: string;
  value: string;
  onChange(value: string): void;
  placeholder?: string;
  type?: 'text' | 'email';
  maxLength?: number;
  hint?: string;
  autoComplete?: string;
  plain?: boolean;
  enterKeyHint?: 'go' | 'done' | 'send' | 'next';
  onEnter?(): void;
}

function enterHandler(onEnter?: () => void) {
  return (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter' && onEnter) {
      event.preventDefault();
      onEnter();
    }
  };
}

export function TextField(props: TextFieldProps) {
  const id = useId();
  return (
    <div style={styles.field}>
      <label htmlFor={id} style={styles.label}>
        {props.label}
      </label>
      <input
        id={id}
        style={styles.input}
        type={props.type ?? 'text'}
        value={props.value}
        placeholder={props.placeholder}
        maxLength={props.maxLength}
        autoComplete={props.autoComplete}
        autoCapitalize={props.plain ? 'none' : undefined}
        autoCorrect={props.plain ? 'off' : undefined}
        spellCheck={props.plain ? false : undefined}
        enterKeyHint={props.enterKeyHint}
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={enterHandler(props.onEnter)}
      />
      {props.hint ? <span style={styles.hint}>{props.hint}</span> : null}
    </div>
  );
}

interface PasswordFieldProps {
  label: string;
  value: string;
  onChange(value: string): void;
  placeholder: string;
  showLabel: string;
  hideLabel: string;
  autoComplete: string;
  enterKeyHint?: 'go' | 'done';
  onEnter?(): void;
}

export function PasswordField(props: PasswordFieldProps) {
  const id = useId();
  const [visible, setVisible] = useState(false);
  return (
    <div style={styles.field}>
      <label htmlFor={id} style={styles.label}>
        {props.label}
      </label>
      <div style={styles.inputRow}>
        <input
          id={id}
          style={styles.input}
          type={visible ? 'text' : 'password'}
          value={props.value}
          placeholder={props.placeholder}
          autoComplete={props.autoComplete}
          autoCapitalize="none"
          autoCorrect="off"
          spellCheck={false}
          enterKeyHint={props.enterKeyHint}
          onChange={(e) => props.onChange(e.target.value)}
          onKeyDown={enterHandler(props.onEnter)}
        />
        <button
          type="button"
          style={styles.toggle}
          aria-label={visible ? props.hideLabel : props.showLabel}
          onClick={() => setVisible((v) => !v)}
        >
          {visible ? 'Hide' : 'Show'}
        </button>
      </div>
    </div>
  );
}
