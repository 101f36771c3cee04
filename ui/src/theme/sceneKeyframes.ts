// The scenes' keyframes live in one style element added to the head once, however many scenes
// are on screen.
export const SCENE_KEYFRAMES_ID = 'qel-atmosphere-keyframes';

const kKeyframes = `
[data-atmosphere-scene][data-paused="true"] * { animation-play-state: paused !important }
@keyframes atm-aur-a { 0%,100% { transform: translateX(-120px) skewX(-6deg) scaleY(1); opacity: .55 } 50% { transform: translateX(40px) skewX(4deg) scaleY(1.08); opacity: .95 } }
@keyframes atm-aur-b { 0%,100% { transform: translateX(80px) skewX(5deg) scaleY(.95); opacity: .45 } 50% { transform: translateX(-60px) skewX(-4deg) scaleY(1.05); opacity: .85 } }
@keyframes atm-aur-c { 0%,100% { transform: translateX(-40px); opacity: .3 } 50% { transform: translateX(60px); opacity: .65 } }
@keyframes atm-aur-curtain { 0%,100% { transform: translateY(0) scaleY(1) } 50% { transform: translateY(-8px) scaleY(1.04) } }
@keyframes atm-twinkle { 0%,100% { opacity: .25 } 50% { opacity: 1 } }
@keyframes atm-twinkle2 { 0%,100% { opacity: .5 } 50% { opacity: 1 } }
@keyframes atm-sun-glow { 0%,100% { opacity: .6; transform: scale(1) } 50% { opacity: 1; transform: scale(1.06) } }
@keyframes atm-wave-a { 0%,100% { transform: translate(-30px, 0) } 50% { transform: translate(0, -3px) } }
@keyframes atm-wave-b { 0%,100% { transform: translate(20px, 0) } 50% { transform: translate(-10px, -2px) } }
@keyframes atm-shimmer { 0%,100% { opacity: .3; transform: scaleX(1) } 50% { opacity: .8; transform: scaleX(1.4) } }
@keyframes atm-gull { 0% { transform: translate(-60px, 0) } 100% { transform: translate(860px, -30px) } }
@keyframes atm-rays { 0%,100% { transform: rotate(0deg); opacity: .35 } 50% { transform: rotate(8deg); opacity: .55 } }
@keyframes atm-haze { 0%,100% { transform: translateX(0) skewX(0deg) } 50% { transform: translateX(8px) skewX(2deg) } }
@keyframes atm-cloud { 0% { transform: translateX(-200px) } 100% { transform: translateX(900px) } }
@keyframes atm-snowfall { 0% { transform: translate(0, -20px); opacity: 0 } 10% { opacity: .9 } 90% { opacity: .9 } 100% { transform: translate(20px, 540px); opacity: 0 } }
@keyframes atm-snowfall-2 { 0% { transform: translate(0, -20px); opacity: 0 } 10% { opacity: .7 } 100% { transform: translate(-30px, 540px); opacity: 0 } }
@keyframes atm-shoot { 0% { transform: translate(0, 0); opacity: 0 } 4% { opacity: 1 } 12%,100% { transform: translate(-180px, 90px); opacity: 0 } }
@keyframes atm-mist-a { 0% { transform: translateX(-120px) } 100% { transform: translateX(120px) } }
@keyframes atm-mist-b { 0% { transform: translateX(80px) } 100% { transform: translateX(-80px) } }
@keyframes atm-mist-c { 0% { transform: translateX(-40px) } 100% { transform: translateX(40px) } }
@keyframes atm-leaf { 0% { transform: translate(0, 0) rotate(0deg); opacity: 0 } 10% { opacity: .7 } 100% { transform: translate(-180px, 180px) rotate(360deg); opacity: 0 } }
`;

export function ensureSceneKeyframes(): void {
  if (document.getElementById(SCENE_KEYFRAMES_ID)) return;
  const style = document.createElement('style');
  style.id = SCENE_KEYFRAMES_ID;
  style.textContent = kKeyframes;
  document.head.appendChild(style);
}
