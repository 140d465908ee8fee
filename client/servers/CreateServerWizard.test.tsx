// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CreateServerWizard } from './CreateServerWizard';

afterEach(cleanup);

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

describe('CreateServerWizard', () => {
  it('route form: header, step counter, cancel; details gate Continue; approval only for public servers', () => {
    const onLeave = vi.fn();
    render(<CreateServerWizard variant="route" onCreated={() => undefined} onLeave={onLeave} />);
    expect(screen.getByRole('heading', { name: 'Create Server' })).toBeTruthy();
    expect(document.querySelector('[data-step-counter]')!.textContent).toBe('1/5');
    expect(screen.getByText('Discoverable — anyone can find it in search and explore.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull(); // none on the first step
    click('Cancel');
    click('Leave');
    expect(onLeave).toHaveBeenCalledTimes(2);

    click('Continue');
    // Ruby lists five of its six features, diamond five of eight.
    expect([screen.getByText('+1 more'), screen.getByText('+3 more')]).toHaveLength(2);
    expect(screen.getAllByText('✦ No ads')).toHaveLength(3);
    click(/Ruby Guild Tier/);
    expect(screen.getByText('Pay with direct payment or tokens after your server is created.')).toBeTruthy();
    click('Continue');

    const next = screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText('My Awesome Server'), { target: { value: '  ' } });
    fireEvent.change(screen.getByPlaceholderText('myserver'), { target: { value: 'My Club-2!' } });
    expect((screen.getByPlaceholderText('myserver') as HTMLInputElement).value).toBe('myclub2');
    expect(next.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('My Awesome Server'), { target: { value: 'club' } });
    expect(document.querySelector('[data-wizard-icon]')!.textContent).toBe('C');
    expect(next.disabled).toBe(false);
    fireEvent.change(screen.getByPlaceholderText("What's this server about?"), { target: { value: 'hello' } });
    expect(screen.getByText('5/500')).toBeTruthy();
    click('Continue');
    expect(screen.getByRole('switch', { name: 'Require approval to join' })).toBeTruthy();
    click('Back');
    click('Back');
    click('Back');
    click(/^Private/);
    click('Continue');
    click('Continue');
    click('Continue');
    expect(screen.queryByRole('switch', { name: 'Require approval to join' })).toBeNull();
    click('Continue');
    click(/Creator subscriptions/);
    expect(screen.getByPlaceholderText('Describe the perks and exclusive content subscribers receive…')).toBeTruthy();
    expect(document.querySelector('[data-step-counter]')!.textContent).toBe('5/5');
  }, 20_000); // renders every step; slow on a loaded machine

  it('panel form: plain punctuation, four features with "* ", no header', () => {
    render(<CreateServerWizard variant="panel" onCreated={() => undefined} />);
    expect(screen.queryByRole('heading', { name: 'Create Server' })).toBeNull();
    expect(screen.getByText('Invite only - not listed in search or explore.')).toBeTruthy();
    expect(screen.getAllByRole('link', { name: 'Email Halvane' })[0].getAttribute('href')).toMatch(/^mailto:.+\?subject=Enterprise%20server%20inquiry&body=Hi%20Halvane%2C%0A%0AI'd%20like/);
    click('Continue');
    expect(screen.getAllByText('* Priority support')).toHaveLength(3);
    expect(screen.queryByText('* Audit logs')).toBeNull();
    expect(screen.queryByText(/more$/)).toBeNull();
  });
});
